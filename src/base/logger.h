// The line logger: one line per message on a file descriptor (standard error
// by default), each prefixed with the local date and time as
// "2006/01/02 15:04:05 ". A message without a final newline gets one; every
// other control character of the message, a newline inside it included, is
// written escaped (EscapeControls), so one message is always one line.
//
// Thread-safe: each line is written with one write(2) under a lock.
#ifndef TREL_BASE_LOGGER_H_
#define TREL_BASE_LOGGER_H_

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace trel::base {

class Logger {
 public:
  using Clock = std::function<std::time_t()>;

  // Writes to `fd` (not owned). `clock` is a seam for tests.
  explicit Logger(int fd = 2, Clock clock = nullptr);

  void Print(std::string_view message);
  // Logs the message and exits the process with status 1.
  [[noreturn]] void Fatal(std::string_view message);

  // The prefix for a given time, e.g. "2024/03/19 01:13:06 ".
  static std::string Prefix(std::time_t t);

 private:
  int fd_;
  Clock clock_;
  std::mutex mu_;
};

// The process-wide standard logger, on standard error.
Logger& StdLogger();

}  // namespace trel::base

#endif  // TREL_BASE_LOGGER_H_
