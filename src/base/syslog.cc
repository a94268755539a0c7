/*
 * Sends framed log lines to a Unix socket. Dial connects once, trying a datagram socket and then a
 * stream one, and hands the descriptor and the kind it found to a SyslogWriter. Write builds the
 * line with the static Format before it takes the mutex, which covers only the sending. A failed
 * send is returned to the caller; there is no reconnection.
 */
#include "base/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/quote.h"

namespace trel::base {

namespace {

// Connects a Unix socket of `type` to `path`; the errno on failure.
int ConnectUnix(const std::string& path, int type, UniqueFd* out) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, which leaves room for a terminating zero byte; the zero-initialised
  // addr supplies it.
  if (path.size() >= sizeof(addr.sun_path)) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // errno is copied into the return value before fd is destroyed, so its destructor cannot alter
    // the result.
    return errno;
  }
  *out = std::move(fd);
  return 0;
}

}  // namespace

SyslogWriter::SyslogWriter(UniqueFd fd, bool stream, SyslogFacility facility,
                           SyslogSeverity severity, std::string tag, std::string path, Clock clock)
    : fd_(std::move(fd)),
      stream_(stream),
      facility_(facility),
      severity_(severity),
      tag_(std::move(tag)),
      path_(std::move(path)),
      clock_(std::move(clock)) {}

Result<std::unique_ptr<SyslogWriter>> SyslogWriter::Dial(SyslogFacility facility,
                                                         SyslogSeverity severity, std::string tag,
                                                         std::string path, Clock clock) {
  UniqueFd fd;
  bool stream = false;
  int err = ConnectUnix(path, SOCK_DGRAM, &fd);
  if (err == EPROTOTYPE) {  // some loggers listen on a stream socket
    stream = true;
    // This result replaces the first one, so a failure here is the error reported.
    err = ConnectUnix(path, SOCK_STREAM, &fd);
  }
  if (err != 0) return Error::Path("connect", path, err);
  return std::unique_ptr<SyslogWriter>(new SyslogWriter(std::move(fd), stream, facility, severity,
                                                        std::move(tag), std::move(path),
                                                        std::move(clock)));
}

std::string SyslogWriter::Format(SyslogFacility facility, SyslogSeverity severity, std::time_t t,
                                 std::string_view tag, int pid, std::string_view message) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // Fills the caller's own struct, so concurrent calls do not share a buffer as they would with
  // localtime.
  localtime_r(&t, &tm);
  // One message is one record: a newline or an escape sequence inside it
  // (a server's answer in a failed session report) is written escaped.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // Facility 3 with severity 3 gives <27>. Month names come from the table above, so the locale
  // cannot change them.
  std::string s =
      fmt::format("<{}>{} {:>2} {:02}:{:02}:{:02} {}[{}]: {}",
                  static_cast<int>(facility) * 8 + static_cast<int>(severity), kMonths[tm.tm_mon],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tag, pid, EscapeControls(message));
  s.push_back('\n');
  return s;
}

Status SyslogWriter::Write(std::string_view message) { return Write(severity_, message); }

Status SyslogWriter::Write(SyslogSeverity severity, std::string_view message) {
  // The clock runs outside the lock, so one passed to Dial must tolerate calls from several
  // threads at once.
  std::string line = Format(facility_, severity, clock_ ? clock_() : std::time(nullptr), tag_,
                            static_cast<int>(::getpid()), message);
  // Held for the whole loop: a stream may accept only part of a line, and another thread's message
  // must not land in the middle.
  std::lock_guard<std::mutex> lock(mu_);
  std::string_view rest = line;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed stream peer into an EPIPE error instead of a SIGPIPE that could
    // end the process.
    ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Path("write", path_, errno);
    }
    // A datagram goes whole or not at all.
    if (!stream_) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

}  // namespace trel::base
