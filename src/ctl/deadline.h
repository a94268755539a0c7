// The one time limit of a whole `session` run. A login waits for the report,
// so the run is bounded by construction rather than by each step (reading
// files, resolving, connecting, the request) remembering its own limit.
#ifndef TREL_CTL_DEADLINE_H_
#define TREL_CTL_DEADLINE_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/syslog.h"

namespace trel::ctl {

// A line logged about a failed report beside the failure itself: where the
// report waits (notice: nothing is lost), or why it could not be kept
// (err).
struct ReportLine {
  base::SyslogSeverity severity = base::SyslogSeverity::kErr;
  std::string text;
};

// The first of the session report and its deadline logs; the other does
// not. Thread-safe.
class SessionDeadline {
 public:
  SessionDeadline() = default;
  // Cancels the deadline and waits for its thread.
  ~SessionDeadline();
  SessionDeadline(const SessionDeadline&) = delete;
  SessionDeadline& operator=(const SessionDeadline&) = delete;

  // Starts the clock, once (later calls do nothing). When `limit` passes
  // before the object is destroyed and no report claimed the log, a thread
  // logs "error reporting session for user <user>: session report did not
  // finish within <limit>" the way a failed report is logged (the system log
  // at `syslog_path`, else `fallback` or the standard logger), having first
  // kept the report (SetKeep), and ends the process at once with status 0,
  // whatever the run is doing. `fallback`, when
  // not null, must outlive this object.
  void Arm(std::string user, std::string syslog_path, base::Logger* fallback,
           std::chrono::milliseconds limit);

  // What the deadline does with the report when it fires first: `keep` runs
  // on the deadline's thread before the failure is logged, and the lines it
  // returns are logged after it, the same way, each at its own severity. Set once the report is
  // known; a deadline that fires before has nothing to keep.
  using Keep = std::function<std::vector<ReportLine>()>;
  void SetKeep(Keep keep);

  // Called by the report before it logs its own failure: true when the
  // deadline has not fired (it will then log nothing), false when it has (the
  // report must not log: the process is ending). `then`, when given and the
  // claim succeeds, runs before Claim returns, while the deadline cannot
  // fire: what it writes is written whole (it must be quick: the deadline
  // waits for it).
  bool Claim(const std::function<void()>& then = nullptr);

 private:
  enum class State { kArmed, kClaimed, kFired };

  void Wait(std::string message, std::string syslog_path, base::Logger* fallback,
            std::chrono::steady_clock::time_point until);

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kArmed;
  Keep keep_;
  bool cancelled_ = false;
  std::thread thread_;
};

// Connects to the system logger at `syslog_path` the way the session report
// does (facility kern, severity err, tag "trel-ssh-ctl"); null when no logger
// listens there.
std::unique_ptr<base::SyslogWriter> DialReportLog(const std::string& syslog_path);

// Logs a failed session report: to `syslog` when not null (a failed write is
// ignored) at `severity`, else through `fallback`, or the standard logger
// when null.
void LogFailedReport(const std::string& message, base::SyslogWriter* syslog, base::Logger* fallback,
                     base::SyslogSeverity severity = base::SyslogSeverity::kErr);

}  // namespace trel::ctl

#endif  // TREL_CTL_DEADLINE_H_
