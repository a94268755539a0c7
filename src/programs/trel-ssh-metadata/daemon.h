// The life of the daemon: options, environment, the first sync, the
// scheduler, the certificate renewer (identity::CertRenewer, off with
// -no-renew but for its expiry warnings), and the shutdown on SIGINT or
// SIGTERM.
#ifndef TREL_PROGRAMS_TREL_SSH_METADATA_DAEMON_H_
#define TREL_PROGRAMS_TREL_SSH_METADATA_DAEMON_H_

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
// blocks SIGINT, SIGTERM and SIGHUP before it starts any, so that every
// thread inherits the mask and the signals reach only the main thread. The
// first sync runs on a thread of its own while the main thread waits for
// them: SIGINT or SIGTERM during it ends the daemon as at any other time.
//
// When the signal comes while a sync (the first one included) or a renewal
// runs, "shutting down ..." is logged and the process ends at once with
// status 0 instead of waiting for it: the access data file and the
// certificate are replaced atomically, so each holds the old or the new
// data, and the temporary file the sync may be writing is removed first.
//
// Beyond that: SIGHUP asks for a sync at once, logged "sync requested by
// SIGHUP" once for all the SIGHUPs that come before that sync starts; a line
// is logged at start, and one more when WATCHDOG_USEC cannot be used as it
// is (see Notifier::watchdog_note); leftover temporary files beside the
// access data file and the state file are removed at start; the state file
// is written at start and after each sync; with NOTIFY_SOCKET the service
// manager hears READY=1 after the first sync, a STATUS= line after each,
// WATCHDOG=1 right before the first sync and from the scheduler's thread
// (see Scheduler, at Notifier::watchdog_interval), and STOPPING=1 at
// shutdown.
int Run(const std::vector<std::string>& argv, const BuildInfo& build);

}  // namespace trel::metadata_daemon

#endif  // TREL_PROGRAMS_TREL_SSH_METADATA_DAEMON_H_
