// The verdict of `trel-ssh-ctl status`: what the daemon's state file, the
// daemon's process and the identity certificate say about the host's access
// data, in the levels of Nagios-style monitoring checks.
#ifndef TREL_STATEFILE_CHECK_H_
#define TREL_STATEFILE_CHECK_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "statefile/state.h"

namespace trel::statefile {

// The levels, valued as the exit statuses of monitoring plugins.
enum class Level {
  kOk = 0,
  kWarning = 1,
  kCritical = 2,
  kUnknown = 3,
};

// "OK", "WARNING", "CRITICAL", "UNKNOWN".
std::string_view LevelName(Level level);

// The worse of two levels as monitoring plugins rank them: CRITICAL, then
// WARNING, then UNKNOWN, then OK.
Level Worse(Level a, Level b);

struct Thresholds {
  int warn_days = 14;       // WARNING: the certificate expires within this many days
  int stale_periods = 3;    // WARNING: no success for more than this many sync periods
  int critical_hours = 24;  // CRITICAL: no success for this many hours
};

// The daemon's lookup index as `status` found it on disk.
struct IndexReading {
  std::string path;                  // the file the state names; "" when the daemon writes none
  bool missing = false;              // no file at path
  std::optional<Time> modified;      // its modification time, when read
  std::optional<int64_t> size;       // its size in bytes, when read
  std::optional<base::Error> error;  // there, but it could not be read
};

// Looks at the index file `path` (lstat; a symbolic link counts as the link
// itself, as the daemon renames files into place). Sets `missing` for
// ENOENT; any other failure is `error` ("lstat <path>: <errno text>"), as is
// a path that is not a regular file ("lstat <path>: not a regular file"). An
// empty path (the daemon writes none) is returned as is, without looking at
// the disk.
IndexReading ReadIndexFile(const std::string& path);

// What `status` found.
struct Observation {
  std::string state_file;
  bool state_missing = false;              // no file at state_file
  std::optional<base::Error> state_error;  // there, but unreadable or malformed
  std::optional<DaemonState> state;        // read and decoded
  bool daemon_running = false;             // the state's pid is a live daemon
  std::string certificate;                 // the identity certificate file; "" when unknown
  std::optional<Time> certificate_not_after;
  std::optional<base::Error> certificate_error;
  // The lookup index, when the state names one (member nss_file; an older
  // daemon's state has none): read at status time, for its age.
  std::optional<IndexReading> index;
};

struct Finding {
  Level level = Level::kOk;
  std::string text;
};

struct Verdict {
  Level level = Level::kOk;
  std::vector<Finding> findings;  // each problem, in the order checked; empty when OK
};

// Judges an observation at `now`, in this order (each problem a finding):
//   CRITICAL "no state file <path>: trel-ssh-metadata is not running"
//   UNKNOWN  "cannot read the state file: <error>"
//   CRITICAL "trel-ssh-metadata is not running (pid <pid>)"
//   UNKNOWN  "cannot read the identity certificate: <error>"
//   CRITICAL "identity certificate expired <time> (<age> ago)"
//   WARNING  "identity certificate expires in <FormatDays> (<time>)"
//   CRITICAL/WARNING "last successful sync <age> ago" or "no successful sync
//            since the daemon started <age> ago", CRITICAL from
//            critical_hours on, WARNING beyond stale_periods periods (the
//            text then ends with " (more than <n> periods of <period>)", and
//            the age is FormatExactAge's within a minute beyond the limit)
//   WARNING  "no successful sync since the daemon started <age> ago, the
//            last attempt failed: <last_error clipped>" before that, when
//            the daemon has not synced since it started and its last attempt
//            failed
//   WARNING  "the last reload was refused, the daemon runs on the
//            configuration it had: <reload_error clipped>"
// Times are printed as FormatTime does; ages as FormatAge.
Verdict Evaluate(const Observation& observation, const Thresholds& thresholds, Time now);

// A compact age: "45s", "9m59s" (seconds below ten minutes), "12m", "5h3m",
// "3d4h". A negative age reads as "0s".
std::string FormatAge(std::chrono::seconds age);
// The age to the second: "45s", "15m30s", "1h0m30s", "1d0h0m5s".
std::string FormatExactAge(std::chrono::seconds age);

// Sets the certificate's expiry or error in `o` from what reading the
// certificate gave (`read`, an error with the errno of the failed open or
// read). When the caller may not read the file (EACCES, EPERM) the expiry
// the daemon recorded (`recorded`) stands in; every other failure (no file,
// a FIFO or device, too large, not a certificate) is the certificate's error,
// judged UNKNOWN, whatever the daemon recorded.
void TakeCertificateReading(Observation* o, const base::Result<Time>& read,
                            std::optional<Time> recorded);
// "1 day", "14 days".
std::string FormatDays(int64_t days);

// Whether `pid` is a live process whose name (/proc/<pid>/comm under
// `proc_root`) is `comm` (a name that cannot be read does not count against
// it: the process may belong to another user).
bool ProcessRunning(int64_t pid, std::string_view comm, const std::string& proc_root = "/proc");

// The process name of the daemon as the kernel keeps it (15 characters).
inline constexpr char kDaemonComm[] = "trel-ssh-metada";

}  // namespace trel::statefile

#endif  // TREL_STATEFILE_CHECK_H_
