// A client of the local system logger: one message a datagram on the Unix
// socket of the logger ("/dev/log"), framed as
//
//   <PRI>Mmm dd hh:mm:ss tag[pid]: message\n
//
// with PRI = facility * 8 + severity and the local time, the day of the month
// padded with a blank ("Mar  9 01:13:06"), as local loggers expect.
//
// Thread-safe: messages are written one at a time.
#ifndef TREL_BASE_SYSLOG_H_
#define TREL_BASE_SYSLOG_H_

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace trel::base {

inline constexpr char kSyslogPath[] = "/dev/log";

enum class SyslogFacility : int {
  kKern = 0,
  kUser = 1,
  kDaemon = 3,
  kAuth = 4,
  kAuthPriv = 10,
  kLocal0 = 16,
};

enum class SyslogSeverity : int {
  kEmerg = 0,
  kAlert = 1,
  kCrit = 2,
  kErr = 3,
  kWarning = 4,
  kNotice = 5,
  kInfo = 6,
  kDebug = 7,
};

class SyslogWriter {
 public:
  using Clock = std::function<std::time_t()>;

  // Connects to the logger's socket at `path`: a datagram socket, or a stream
  // socket when the path is one. `severity` is the default of Write; `clock`
  // is a seam for tests (the current time when null). Error, when nothing
  // listens there: "connect <path>: <errno text>" (or the socket call's).
  static Result<std::unique_ptr<SyslogWriter>> Dial(SyslogFacility facility,
                                                    SyslogSeverity severity, std::string tag,
                                                    std::string path = kSyslogPath,
                                                    Clock clock = nullptr);

  // Sends one message at the default severity, or at the given one.
  // Error: "write <path>: <errno text>".
  Status Write(std::string_view message);
  Status Write(SyslogSeverity severity, std::string_view message);
  Status Err(std::string_view message) { return Write(SyslogSeverity::kErr, message); }

  // The framed message, with a final newline added when missing; the
  // message's other control characters escaped (EscapeControls).
  static std::string Format(SyslogFacility facility, SyslogSeverity severity, std::time_t t,
                            std::string_view tag, int pid, std::string_view message);

 private:
  SyslogWriter(UniqueFd fd, bool stream, SyslogFacility facility, SyslogSeverity severity,
               std::string tag, std::string path, Clock clock);

  UniqueFd fd_;
  bool stream_;
  SyslogFacility facility_;
  SyslogSeverity severity_;
  std::string tag_;
  std::string path_;
  Clock clock_;
  std::mutex mu_;
};

}  // namespace trel::base

#endif  // TREL_BASE_SYSLOG_H_
