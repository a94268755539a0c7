/*
 * Turns environment values into an immutable sender and each message into one connectionless
 * datagram. The factory only stores the socket name, so an unusable NOTIFY_SOCKET shows up as an
 * error from Send, not at construction. Status flattens its text to one line and then takes the
 * same path through Send.
 */
#include "cmd/trel-ssh-metadata/notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/unique_fd.h"

namespace trel::metadata_daemon {

namespace {

// A decimal number without sign, blanks or anything after it.
bool ParseNumber(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  // The parse stops at the first non-digit, so the end check is what rejects "30s"; a number too
  // large for 64 bits fails through ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Notifier Notifier::FromEnvironment(const Getenv& getenv, pid_t pid) {
  std::chrono::microseconds watchdog{0};
  uint64_t usec = 0;
  if (ParseNumber(getenv("WATCHDOG_USEC"), &usec) && usec > 0 &&
      usec <= static_cast<uint64_t>(INT64_MAX)) {
    const std::string watchdog_pid = getenv("WATCHDOG_PID");
    uint64_t want = 0;
    // A WATCHDOG_PID that is set but not a plain number counts as another process's, which leaves
    // the watchdog off.
    const bool ours = watchdog_pid.empty() ||
                      (ParseNumber(watchdog_pid, &want) && want == static_cast<uint64_t>(pid));
    if (ours) watchdog = std::chrono::microseconds(static_cast<int64_t>(usec));
  }
  return Notifier(getenv("NOTIFY_SOCKET"), watchdog);
}

base::Status Notifier::Send(std::string_view message) const {
  if (!enabled()) return base::Status::Ok();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const bool abstract = socket_[0] == '@';
  // Using >= keeps a byte free for a path's terminator; abstract names get the same limit.
  if ((!abstract && socket_[0] != '/') || socket_.size() >= sizeof(addr.sun_path)) {
    return base::Error::Path("notify", socket_, base::Error("unsupported address"));
  }
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  // An abstract name starts with a zero byte and its length is the
  // address's: no terminator counts.
  if (abstract) addr.sun_path[0] = '\0';
  // "/run/n" gives the offset plus 7, terminator included; "@n" gives the offset plus 2.
  const socklen_t len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size() + (abstract ? 0 : 1));

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Error::Syscall("socket", errno);
  if (::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&addr), len) < 0) {
    return base::Error::Path("sendto", socket_, errno);
  }
  return base::Status::Ok();
}

base::Status Notifier::Status(std::string_view text) const {
  std::string message = "STATUS=";
  for (char c : text) message += (c == '\n' || c == '\r') ? ' ' : c;
  return Send(message);
}

}  // namespace trel::metadata_daemon
