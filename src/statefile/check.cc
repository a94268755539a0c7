/*
 * Turns what was observed about the daemon into a monitoring verdict. Evaluate gathers findings
 * from the state file, the process, the certificate and the sync times, and the verdict takes the
 * worst level among them. ReadIndexFile, ProcessRunning and TakeCertificateReading supply parts of
 * the observation beforehand, so the judging itself reads no file and takes the time from `now`.
 */
#include "statefile/check.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/quote.h"

namespace trel::statefile {

namespace {

// Ranks in the order monitoring plugins combine levels.
int Rank(Level level) {
  // The enum's own values are exit statuses, where UNKNOWN (3) lies above CRITICAL (2); comparing
  // them directly would let an unreadable state file outrank an expired certificate.
  switch (level) {
    case Level::kOk: return 0;
    case Level::kUnknown: return 1;
    case Level::kWarning: return 2;
    case Level::kCritical: return 3;
  }
  return 1;
}

// Adds at most one finding, trying the most severe case first and returning once one applies. The
// age counts from the last success, or from the daemon's start when there was none; with neither
// time nothing can be judged.
void CheckSync(const DaemonState& s, const Thresholds& t, Time now, std::vector<Finding>* out) {
  const std::optional<Time> since = s.last_success ? s.last_success : s.started;
  if (!since) return;
  // A clock set back after the sync would give a negative age, which counts as zero.
  const std::chrono::seconds age = std::max(now - *since, std::chrono::seconds(0));
  auto text = [&](const std::string& shown) {
    return s.last_success
               ? fmt::format("last successful sync {} ago", shown)
               : fmt::format("no successful sync since the daemon started {} ago", shown);
  };
  if (age >= std::chrono::hours(t.critical_hours)) {
    out->push_back({Level::kCritical, text(FormatAge(age))});
    return;
  }
  // With a period of 300 s and 3 periods the limit is 900 s: an age of 900 gives no warning, 930
  // warns and shows "15m30s", and from 960 on the compact form is used. A period of 0 gives no
  // limit, so this warning is skipped.
  const double limit = s.sync_period_seconds * t.stale_periods;
  if (s.sync_period_seconds > 0 && static_cast<double>(age.count()) > limit) {
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(s.sync_period_seconds));
    // Within a minute of the limit the compact age could read as the limit
    // itself ("15m ago (more than 3 periods of 5m0s)"): the seconds show.
    const std::string shown =
        static_cast<double>(age.count()) < limit + 60 ? FormatExactAge(age) : FormatAge(age);
    out->push_back({Level::kWarning, fmt::format("{} (more than {} periods of {})", text(shown),
                                                 t.stale_periods, base::FormatDuration(period))});
    return;
  }
  // Restarted while the server is down: nothing has worked since the start,
  // even though the stale limit is not reached yet.
  if (!s.last_success && s.last_attempt && s.last_error) {
    out->push_back({Level::kWarning, fmt::format("{}, the last attempt failed: {}",
                                                 text(FormatAge(age)), base::Clip(*s.last_error))});
  }
}

void CheckCertificate(const Observation& o, const Thresholds& t, Time now,
                      std::vector<Finding>* out) {
  if (o.certificate_error) {
    out->push_back(
        {Level::kUnknown, "cannot read the identity certificate: " + o.certificate_error->Text()});
    return;
  }
  if (!o.certificate_not_after) return;
  const Time end = *o.certificate_not_after;
  if (end <= now) {
    out->push_back({Level::kCritical, fmt::format("identity certificate expired {} ({} ago)",
                                                  FormatTime(end), FormatAge(now - end))});
    return;
  }
  // Whole days, rounded down, for the text; the test below uses the exact time left. With
  // warn_days at 14, exactly 14 days left gives no finding, and one second less warns with "13
  // days".
  const auto days = std::chrono::duration_cast<std::chrono::days>(end - now).count();
  if (end - now < std::chrono::days(t.warn_days)) {
    out->push_back({Level::kWarning, fmt::format("identity certificate expires in {} ({})",
                                                 FormatDays(days), FormatTime(end))});
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kOk: return "OK";
    case Level::kWarning: return "WARNING";
    case Level::kCritical: return "CRITICAL";
    case Level::kUnknown: return "UNKNOWN";
  }
  return "UNKNOWN";
}

Level Worse(Level a, Level b) { return Rank(a) >= Rank(b) ? a : b; }

std::string FormatDays(int64_t days) { return fmt::format("{} day{}", days, days == 1 ? "" : "s"); }

// Units are cut, not rounded up: 599 s reads "9m59s", 600 s "10m", and 18200 s "5h3m", as 18200 %
// 3600 leaves 200 s, or 3 whole minutes.
std::string FormatAge(std::chrono::seconds age) {
  const long long s = std::max<long long>(age.count(), 0);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 600) return fmt::format("{}m{}s", s / 60, s % 60);
  if (s < 3600) return fmt::format("{}m", s / 60);
  if (s < 86400) return fmt::format("{}h{}m", s / 3600, s % 3600 / 60);
  return fmt::format("{}d{}h", s / 86400, s % 86400 / 3600);
}

std::string FormatExactAge(std::chrono::seconds age) {
  const long long s = std::max<long long>(age.count(), 0);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
  return fmt::format("{}d{}h{}m{}s", s / 86400, s % 86400 / 3600, s % 3600 / 60, s % 60);
}

void TakeCertificateReading(Observation* o, const base::Result<Time>& read,
                            std::optional<Time> recorded) {
  // Both are cleared first, so that a reused observation ends with either an expiry or an error,
  // not both.
  o->certificate_not_after.reset();
  o->certificate_error.reset();
  if (read.ok()) {
    o->certificate_not_after = *read;
    return;
  }
  const int err = read.error().sys_errno();
  if ((err == EACCES || err == EPERM) && recorded) {
    // Monitoring may run without the right to read the file: the daemon,
    // which can, recorded its expiry at its last sync.
    o->certificate_not_after = recorded;
    return;
  }
  o->certificate_error = read.error();
}

Verdict Evaluate(const Observation& o, const Thresholds& t, Time now) {
  std::vector<Finding> findings;
  if (o.state_missing) {
    findings.push_back(
        {Level::kCritical,
         fmt::format("no state file {}: trel-ssh-metadata is not running", o.state_file)});
  } else if (o.state_error) {
    findings.push_back({Level::kUnknown, "cannot read the state file: " + o.state_error->Text()});
  } else if (o.state && !o.daemon_running) {
    findings.push_back(
        {Level::kCritical, fmt::format("trel-ssh-metadata is not running (pid {})", o.state->pid)});
  }
  // The certificate is judged whatever became of the state file. The sync and reload checks need a
  // running daemon, as a stopped one already has its own CRITICAL finding.
  CheckCertificate(o, t, now, &findings);
  if (o.state && o.daemon_running) CheckSync(*o.state, t, now, &findings);
  if (o.state && o.daemon_running && o.state->reload_error) {
    findings.push_back({Level::kWarning,
                        "the last reload was refused, the daemon runs on the "
                        "configuration it had: " +
                            base::Clip(*o.state->reload_error)});
  }

  Verdict v;
  for (const Finding& f : findings) v.level = Worse(v.level, f.level);
  v.findings = std::move(findings);
  return v;
}

bool ProcessRunning(int64_t pid, std::string_view comm, const std::string& proc_root) {
  // kill() takes 0 and negative numbers as process groups, and a pid beyond pid_t would change in
  // the cast.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 delivers nothing and only tests for the process; EPERM means that it exists but may
  // not be signalled.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A reused process ID names another program.
  base::Result<std::string> name =
      base::ReadFile(fmt::format("{}/{}/comm", proc_root, pid), base::kSystemFileLimit);
  return !name.ok() || base::TrimSpace(*name) == comm;
}

IndexReading ReadIndexFile(const std::string& path) {
  IndexReading r;
  r.path = path;
  if (path.empty()) return r;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      r.missing = true;
    } else {
      r.error = base::Error::Path("lstat", path, err);
    }
    return r;
  }
  // As lstat does not follow links, a symbolic link is refused here too.
  if (!S_ISREG(st.st_mode)) {
    r.error = base::Error::Path("lstat", path, base::Error("not a regular file"));
    return r;
  }
  r.modified = Time(std::chrono::seconds(st.st_mtim.tv_sec));
  r.size = static_cast<int64_t>(st.st_size);
  return r;
}

}  // namespace trel::statefile
