// The `status` command of trel-ssh-ctl: how the access data daemon is doing,
// for administrators and monitoring systems.
//
// It reads the daemon's state file and the identity certificate, judges them
// (statefile::Evaluate) and prints a short summary (--json: one JSON object) on
// the context's output. The exit status follows the monitoring plugins'
// convention: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN; it is asked for through
// the context, and the action returns an error only for a bad option value.
#ifndef TREL_CTL_STATUS_H_
#define TREL_CTL_STATUS_H_

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/result.h"
#include "cli/context.h"
#include "cli/flag.h"
#include "identity/identity.h"

namespace trel::ctl {

// Where `status` meets the world: the identity files of the configuration
// home (filled in by the program), the real clock and process table by
// default.
struct StatusRuntime {
  identity::Paths identity;
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // Whether the daemon of the state file runs (statefile::ProcessRunning).
  std::function<bool(int64_t pid)> daemon_running;
};

// The options: --state-file (statefile::kDefaultStateFile), --json,
// --warn-days (14), --stale-periods (3), --critical-hours (24).
cli::FlagList StatusFlags();

// The certificate is the one the state file names, else the identity
// record's of the configuration home; when the caller may not read it, the
// expiry the daemon recorded stands in for it (statefile::TakeCertificateReading);
// any other failure to read it is UNKNOWN. A state file whose values cannot
// describe a running daemon (statefile::ValidateState) is UNKNOWN too. Errors (status 1, nothing
// printed): "invalid value '<v>' for flag '--<name>'" for a negative threshold (zero periods or
// hours included).
base::Status statusAction(cli::Context& ctx, const StatusRuntime& rt = StatusRuntime());

}  // namespace trel::ctl

#endif  // TREL_CTL_STATUS_H_
