/*
 * Builds a notifier from the service manager's environment variables and sends it one-datagram
 * messages over a Unix socket. FromEnvironment settles the socket name, the watchdog time-out and
 * a note for the log; nothing changes them afterwards. Status goes through Send, which checks the
 * address and opens a fresh socket for each message.
 */
#include "programs/trel-ssh-metadata/notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/quote.h"
#include "base/unique_fd.h"

namespace trel::metadata_daemon {

namespace {

// A decimal number without sign, blanks or anything after it.
bool ParseNumber(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // Rejects overflow and trailing text. "12x" fails although *out then holds 12, so callers must
  // test the result first.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Notifier Notifier::FromEnvironment(const Getenv& getenv, pid_t pid) {
  std::chrono::microseconds watchdog{0};
  std::string note;
  const std::string usec_text = getenv("WATCHDOG_USEC");
  const std::string watchdog_pid = getenv("WATCHDOG_PID");
  uint64_t want = 0;
  // Without WATCHDOG_PID the time-out counts as meant for this process; an unreadable PID counts
  // as another's.
  const bool ours = watchdog_pid.empty() ||
                    (ParseNumber(watchdog_pid, &want) && want == static_cast<uint64_t>(pid));
  uint64_t usec = 0;
  if (usec_text.empty() || !ours) {
    // No watchdog, or another process's: nothing to say.
  } else if (!ParseNumber(usec_text, &usec) || usec == 0 ||
             usec > static_cast<uint64_t>(INT64_MAX)) {
    note = fmt::format("ignoring WATCHDOG_USEC={:?}: not a positive number of microseconds",
                       usec_text);
  } else {
    // The cast is safe from wrapping because values above INT64_MAX were refused above.
    watchdog = std::chrono::microseconds(static_cast<int64_t>(usec));
    // 1500000 halves to 750 ms and earns the note; 2000000 halves to exactly 1 s and does not. The
    // stored time-out stays as given.
    if (watchdog / 2 < kMinWatchdogInterval) {
      note =
          fmt::format("watchdog time-out {} is too short; sending a keep-alive every {}",
                      base::FormatDuration(watchdog), base::FormatDuration(kMinWatchdogInterval));
    }
  }
  return Notifier(getenv("NOTIFY_SOCKET"), watchdog, std::move(note));
}

std::chrono::microseconds Notifier::watchdog_interval() const {
  // Zero must leave here, or the clamp would raise it to one second and turn the watchdog on.
  if (watchdog_.count() <= 0) return watchdog_;
  // 30 s gives 15 s, 1.5 s gives 1 s, and 3 h gives 1 h.
  return std::clamp<std::chrono::microseconds>(watchdog_ / 2, kMinWatchdogInterval,
                                               kMaxWatchdogInterval);
}

base::Status Notifier::Send(std::string_view message) const {
  // Also guards socket_[0] below against an empty name.
  if (!enabled()) return base::Status::Ok();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const bool abstract = socket_[0] == '@';
  if ((!abstract && socket_[0] != '/') || socket_.size() >= sizeof(addr.sun_path)) {
    return base::Error::Path("notify", socket_, base::Error("unsupported address"));
  }
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  // An abstract name starts with a zero byte and its length is the
  // address's: no terminator counts.
  if (abstract) addr.sun_path[0] = '\0';
  // After the offset of sun_path, "/run/n" counts 7 bytes with its terminator, "@abc" just 4.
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
  // One line of plain text: a line break is a blank, any other control
  // character (a server's text may hold them) is escaped.
  std::string line(text);
  // Must precede EscapeControls, which would otherwise meet the line breaks as control characters.
  // "a\r\nb" ends up with two blanks.
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return Send("STATUS=" + base::EscapeControls(line));
}

}  // namespace trel::metadata_daemon
