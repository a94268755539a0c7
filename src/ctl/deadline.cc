#include "ctl/deadline.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/duration.h"

namespace trel::ctl {

std::unique_ptr<base::SyslogWriter> DialReportLog(const std::string& syslog_path) {
  auto syslog = base::SyslogWriter::Dial(base::SyslogFacility::kKern, base::SyslogSeverity::kErr,
                                         "trel-ssh-ctl", syslog_path);
  if (!syslog.ok()) return nullptr;
  return std::move(syslog).value();
}

void LogFailedReport(const std::string& message, base::SyslogWriter* syslog, base::Logger* fallback,
                     base::SyslogSeverity severity) {
  if (syslog != nullptr) {
    (void)syslog->Write(severity, message);  // nowhere left to report a failing log
  } else {
    (fallback ? *fallback : base::StdLogger()).Print(message);
  }
}

SessionDeadline::~SessionDeadline() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SessionDeadline::Arm(std::string user, std::string syslog_path, base::Logger* fallback,
                          std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  std::string message =
      fmt::format("error reporting session for user {}: session report did not finish within {}",
                  user, base::FormatDuration(limit));
  const auto until = std::chrono::steady_clock::now() + limit;
  thread_ = std::thread(&SessionDeadline::Wait, this, std::move(message), std::move(syslog_path),
                        fallback, until);
}

void SessionDeadline::SetKeep(Keep keep) {
  std::lock_guard lock(mu_);
  keep_ = std::move(keep);
}

bool SessionDeadline::Claim(const std::function<void()>& then) {
  // The firing thread needs the lock to fire: holding it over `then` keeps
  // the process from ending in the middle of it.
  std::lock_guard lock(mu_);
  if (state_ == State::kFired) return false;
  if (state_ == State::kArmed) state_ = State::kClaimed;
  if (then) then();
  return true;
}

void SessionDeadline::Wait(std::string message, std::string syslog_path, base::Logger* fallback,
                           std::chrono::steady_clock::time_point until) {
  bool log = false;
  Keep keep;
  {
    std::unique_lock lock(mu_);
    if (cv_.wait_until(lock, until, [this] { return cancelled_; })) return;
    // A report that claimed the log has had the whole limit to write its one
    // line: it is not waited for.
    if (state_ == State::kArmed) {
      state_ = State::kFired;
      log = true;
      keep = std::move(keep_);
    }
  }
  if (log) {
    // Kept before logging: a system logger that blocks must not cost the
    // report.
    const std::vector<ReportLine> lines = keep ? keep() : std::vector<ReportLine>{};
    const std::unique_ptr<base::SyslogWriter> syslog = DialReportLog(syslog_path);
    LogFailedReport(message, syslog.get(), fallback);
    for (const ReportLine& line : lines) {
      LogFailedReport(line.text, syslog.get(), fallback, line.severity);
    }
  }
  // The other thread may be anywhere, holding any lock: nothing runs after
  // this but the end of the process (no destructors, no exit handlers).
  ::_exit(0);
}

}  // namespace trel::ctl
