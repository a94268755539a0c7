/*
 * Dial connects a stream socket and wraps it in a Client, whose List and Sign each pass one
 * request to Call under mu_. Call writes the frame, reads a four-byte length and then that many
 * bytes, with one Deadline shared by all the steps. WriteAll and ReadAll poll through WaitFor
 * before each transfer, which is how the time limit holds on a blocking socket. A failure in
 * mid-exchange resets fd_, and the next List or Sign finds it closed.
 */
#include "crypto/sshagent/client.h"

#include <errno.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/duration.h"

namespace trel::crypto::sshagent {
namespace {

using Clock = std::chrono::steady_clock;

// The one exchange under way: its end and the limit it was given.
struct Deadline {
  Clock::time_point at;
  std::chrono::milliseconds limit;
};

base::Error TimedOut(const Deadline& d) {
  return base::Error("ssh agent did not answer within " + base::FormatDuration(d.limit));
}

// Waits until `fd` is ready for `events` (or reports an error or hang-up,
// which the next read or write turns into its error), or the deadline
// passes.
base::Status WaitFor(int fd, short events, const Deadline& d) {
  for (;;) {
    // Rounding up keeps a remainder of 0.4 ms as a 1 ms wait; rounding down would make it 0 and
    // report the time limit early. After a poll that ran out or was interrupted, the loop comes
    // back here to see whether time is left.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(d.at - Clock::now());
    if (left.count() <= 0) return TimedOut(d);
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (r > 0) return base::Status::Ok();
    if (r < 0 && errno != EINTR) return base::Error::Syscall("poll", errno);
  }
}

base::Status WriteAll(int fd, std::string_view data, const Deadline& d) {
  while (!data.empty()) {
    TREL_RETURN_IF_ERROR(WaitFor(fd, POLLOUT, d));
    // MSG_DONTWAIT keeps a large message from blocking past the deadline when the socket buffer
    // fills: the loop polls again for the remainder. MSG_NOSIGNAL turns a closed peer into EPIPE
    // instead of a SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return base::Error::Syscall("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Status::Ok();
}

base::Status ReadAll(int fd, char* out, size_t size, const Deadline& d) {
  while (size > 0) {
    TREL_RETURN_IF_ERROR(WaitFor(fd, POLLIN, d));
    // Readable: this read does not block.
    ssize_t n = ::read(fd, out, size);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return base::Error::Syscall("read", errno);
    }
    if (n == 0) return base::Error("agent: connection closed");
    out += n;
    size -= static_cast<size_t>(n);
  }
  return base::Status::Ok();
}

}  // namespace

base::Result<std::unique_ptr<Client>> Client::Dial(const std::string& path, ClientOptions options) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, as the zeroed addr must keep a terminating zero
  // after it.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return base::Error::Path("dial unix", path, path.empty() ? ENOENT : ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Error::Syscall("socket", errno);
  // A Unix socket's connect waits while the listener's backlog is full, as
  // long as the send time limit allows (then EAGAIN).
  const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(options.timeout);
  // For 1500 ms this gives 1 s and 500,000 us.
  timeval tv{static_cast<time_t>(limit.count() / 1'000'000),
             static_cast<suseconds_t>(limit.count() % 1'000'000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return base::Error::Path("dial unix", path, errno);
  }
  return std::make_unique<Client>(std::move(fd), options);
}

base::Result<std::string> Client::Call(uint8_t type, std::string_view body) {
  // The type byte counts towards the limit, so the largest body is 262,143 bytes. Nothing has been
  // sent yet, so the connection stays usable.
  if (body.size() + 1 > kMaxMessageLength) return base::Error("agent: request too large");
  const Deadline deadline{Clock::now() + options_.timeout, options_.timeout};
  // Whatever stops the exchange half-way leaves the stream out of step.
  auto broken = [&](base::Error e) {
    fd_.reset();
    return e;
  };
  if (auto s = WriteAll(fd_.get(), Frame(type, body), deadline); !s.ok()) return broken(s.error());
  unsigned char len[4];
  if (auto s = ReadAll(fd_.get(), reinterpret_cast<char*>(len), sizeof(len), deadline); !s.ok()) {
    return broken(s.error());
  }
  const uint32_t n =
      (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
  // Checked before the answer is allocated; a length of 0 would lack even the type byte.
  if (n == 0 || n > kMaxMessageLength) {
    return broken(base::Error(fmt::format("agent: answer length {} out of bounds", n)));
  }
  std::string answer(n, '\0');
  if (auto s = ReadAll(fd_.get(), answer.data(), n, deadline); !s.ok()) return broken(s.error());
  return answer;
}

base::Result<std::vector<Identity>> Client::List() {
  std::lock_guard<std::mutex> lock(mu_);
  // Tested under the lock, since another thread's failed exchange may just have reset fd_.
  if (!fd_) return base::Error("agent: connection closed");
  auto answer = Call(kRequestIdentities, {});
  if (!answer.ok()) return answer.error();
  // A decoding error keeps the connection: the whole answer has been read, so the stream is still
  // in step.
  return DecodeIdentitiesAnswer(*answer);
}

base::Result<Signature> Client::Sign(const PublicKey& key, std::string_view data, uint32_t flags) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!fd_) return base::Error("agent: connection closed");
  auto answer = Call(kSignRequest, EncodeSignRequest(key, data, flags));
  if (!answer.ok()) return answer.error();
  return DecodeSignResponse(*answer);
}

}  // namespace trel::crypto::sshagent
