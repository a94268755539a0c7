// What the daemon tells administrators after every sync: the state file
// (statefile::DaemonState, replaced atomically) and the service manager's
// status line.
#ifndef TREL_PROGRAMS_TREL_SSH_METADATA_REPORTER_H_
#define TREL_PROGRAMS_TREL_SSH_METADATA_REPORTER_H_

#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/logger.h"
#include "base/temp_files.h"
#include "identity/identity.h"
#include "statefile/state.h"
#include "programs/trel-ssh-metadata/user_syncer.h"

namespace trel::metadata_daemon {

class Reporter {
 public:
  using LogFunc = base::LogFunc;
  // Hands a status line to the service manager.
  using StatusFunc = std::function<void(const std::string&)>;

  // `state` holds what is known at start (version, pid, started, host ID,
  // sync file, period). The state goes to `state_file` (none when empty;
  // its directory is created 0755 when missing), its temporary files
  // recorded in `temps` (must outlive the reporter); the status line to
  // `status`.
  Reporter(statefile::DaemonState state, std::string state_file, base::TempFiles* temps,
           StatusFunc status, LogFunc log);

  // The identity whose certificate OnSync records (none by default); set
  // before the first Publish.
  void SetIdentity(identity::Paths paths) { identity_ = std::move(paths); }

  // Writes the state file as it stands (at start, before the first sync).
  void Publish();

  // The post-sync task: records the outcome (and the identity
  // certificate's path and expiry, read again now), writes the state file
  // and sends "STATUS=synced <n> users, <m> sudoers, <g> groups at
  // HH:MM:SS" or "STATUS=last sync failed at HH:MM:SS: <error>" (local
  // time). A failed write is logged as "error writing state file: <error>",
  // once until a write succeeds again.
  void OnSync(const SyncOutcome& outcome);

  // The state to change members of beyond the ones OnSync records, written
  // from the next Publish on (for tasks that run after a sync, on the syncs'
  // thread, before this reporter's OnSync).
  statefile::DaemonState& mutable_state() { return state_; }

  // Records the last reload's error (nullopt: it succeeded), written from
  // the next Publish on; on the syncs' thread, as mutable_state.
  void SetReloadError(std::optional<std::string> error) { state_.reload_error = std::move(error); }

  // The state as last recorded. Not thread-safe against OnSync.
  const statefile::DaemonState& state() const { return state_; }

 private:
  void ReadCertificate();

  statefile::DaemonState state_;
  std::string state_file_;
  identity::Paths identity_;
  base::TempFiles* temps_;
  StatusFunc status_;
  LogFunc log_;
  std::string last_write_error_;  // logged already
};

// "synced 3 users, 1 sudoers, 2 groups at 01:13:06" or "last sync failed at
// 01:13:06: <error>", in the local time of the sync's end.
std::string StatusLine(const SyncOutcome& outcome);

}  // namespace trel::metadata_daemon

#endif  // TREL_PROGRAMS_TREL_SSH_METADATA_REPORTER_H_
