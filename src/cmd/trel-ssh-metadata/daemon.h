// The life of the daemon: options, environment, the first sync, the
// scheduler, the certificate renewer (sync::CertRenewer, off with
// -no-renew but for its expiry warnings), and the shutdown on SIGINT or
// SIGTERM.
#ifndef TREL_CMD_TREL_SSH_METADATA_DAEMON_H_
#define TREL_CMD_TREL_SSH_METADATA_DAEMON_H_

#include <string>
#include <vector>

namespace trel::metadata_daemon {

struct BuildInfo {
  std::string version;
  std::string release_date;
};

// Runs the daemon with the process arguments (program name first) and
// returns the exit status: 2 after an option error, 0 after the help listing
// or the version text, 1 after a fatal start-up error (bad context or host
// ID; logged), 0 after a shutdown by signal.
//
// Must be called on the main thread before any other thread exists: it
// blocks SIGINT and SIGTERM once the first sync is done, so that every
// thread started afterwards inherits the mask and the signals reach only its
// sigwait. A signal during the first sync still ends the process at once.
//
// When the signal comes while a scheduled sync or a renewal runs, the
// process ends at once with status 0 instead of waiting for it: the access
// data file and the certificate are replaced atomically, so each holds the
// old or the new data, and the temporary file the sync may be writing is
// removed first.
//
// Beyond that: SIGHUP is blocked from the start and asks for a sync at once
// (logged "sync requested by SIGHUP"); a line is logged at start; leftover
// temporary files beside the access data file and the state file are
// removed at start; the state file is written at start and after each sync;
// with NOTIFY_SOCKET the service manager hears READY=1 after the first sync,
// a STATUS= line after each, WATCHDOG=1 from the scheduler's thread at half
// WATCHDOG_USEC, and STOPPING=1 at shutdown.
int Run(const std::vector<std::string>& argv, const BuildInfo& build);

}  // namespace trel::metadata_daemon

#endif  // TREL_CMD_TREL_SSH_METADATA_DAEMON_H_
