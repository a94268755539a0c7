// The line logger: one line per message on a file descriptor (standard error
// by default), each prefixed with the local date and time as
// "2006/01/02 15:04:05 ". A message without a final newline gets one; every
// other control character of the message, a newline inside it included, is
// written escaped (EscapeControls), so one message is always one line.
//
// With level prefixes on (standard error is the systemd journal), each line
// starts with its syslog priority, "<3>", "<4>" or "<6>", which journald
// takes off and keeps as the entry's PRIORITY; the rest of the line is the
// same either way.
//
// Thread-safe: each line is written with one write(2) under a lock.
#ifndef TREL_BASE_LOGGER_H_
#define TREL_BASE_LOGGER_H_

#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace trel::base {

// How much a log line matters; the values are syslog priorities.
enum class LogLevel {
  kError = 3,    // something failed: a sync, a renewal, a report, a write
  kWarning = 4,  // degraded but working: a report kept, an unsafe directory
  kInfo = 6,     // the rest
};

// The seam through which a component logs: one message and its level.
using LogFunc = std::function<void(LogLevel, const std::string&)>;

class Logger {
 public:
  using Clock = std::function<std::time_t()>;

  // Writes to `fd` (not owned). `clock` is a seam for tests. Level prefixes
  // start off.
  explicit Logger(int fd = 2, Clock clock = nullptr);

  // Logs at LogLevel::kInfo.
  void Print(std::string_view message);
  void Print(LogLevel level, std::string_view message);
  // Whether lines start with their level's "<N>". Set it before other
  // threads log; it is atomic all the same.
  void SetLevelPrefixes(bool on);
  // Logs the message at LogLevel::kError and exits the process with
  // status 1.
  [[noreturn]] void Fatal(std::string_view message);

  // The prefix for a given time, e.g. "2024/03/19 01:13:06 ".
  static std::string Prefix(std::time_t t);

 private:
  int fd_;
  Clock clock_;
  std::atomic<bool> level_prefixes_{false};
  std::mutex mu_;
};

// Where the journal check looks; empty members take the real getenv(3) and
// fstat(2).
struct JournalSeams {
  std::function<const char*(const char*)> getenv;
  std::function<int(int, struct stat*)> fstat;
};

// Whether `fd` is the stream systemd connected to the journal: the
// JOURNAL_STREAM variable holds "<device>:<inode>" in decimal and they are
// `fd`'s st_dev and st_ino. False when the variable is unset or malformed,
// or fstat fails (a descriptor redirected elsewhere by a child of the
// service no longer matches, and gets plain lines).
bool IsJournalStream(int fd, const JournalSeams& seams = {});

// The process-wide standard logger, on standard error.
Logger& StdLogger();

}  // namespace trel::base

#endif  // TREL_BASE_LOGGER_H_
