// The daemon's sync scheduler: one sync on demand at start, then one per
// period on the scheduler's thread, each starting one period after the
// previous one ended, until Stop; a sync asked for (SyncNow) runs at once on
// that thread without overlapping another (see Scheduler).
//
// After every sync, the first one included when run through RunSync, the
// post-sync tasks run in the order they were added, on the thread of the
// sync, with its outcome: the daemon's reporting (state file, service
// manager) and whatever else belongs after a sync.
//
// Before each sync the syncer makes sure it has an identity client and a
// host ID, loading the client and deriving the host ID from the identity
// certificate when needed; once it has both it keeps them for good.
#ifndef TREL_PROGRAMS_TREL_SSH_METADATA_USER_SYNCER_H_
#define TREL_PROGRAMS_TREL_SSH_METADATA_USER_SYNCER_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accessjournal/changes.h"
#include "accessjournal/journal_file.h"
#include "base/duration.h"
#include "base/logger.h"
#include "base/result.h"
#include "base/temp_files.h"
#include "http/client.h"
#include "identity/identity.h"
#include "crypto/pem/certificate.h"
#include "programs/trel-ssh-metadata/scheduler.h"
#include "sync/sync.h"

namespace trel::metadata_daemon {

// The bound on each request of a sync, so that a stalled server cannot
// freeze the daemon.
inline constexpr std::chrono::seconds kRequestTimeout{60};
// The largest user list a sync reads; a longer one fails the sync. The
// list streams through the sync (see sync), so this bounds what is read and
// copied to the spill file, not what is held.
// Computed in 64 bits: `size_t{4} << 30` is 0 where size_t has 32, which
// would refuse every list; there the bound is the largest size_t.
inline constexpr size_t kMaxUserListBytes =
    static_cast<size_t>(std::min<uint64_t>(uint64_t{4} << 30, SIZE_MAX));
static_assert(kMaxUserListBytes >= (uint64_t{4} << 30) - 1);

// The daemon's certificate bundle reader: the content counts as PEM only when
// it starts with "-----BEGIN "; a read failure is the file error of errs
// ("open <path> failed: <errno text>"). Otherwise as
// crypto::pem::ReadCertificateBundle.
base::Result<std::vector<crypto::pem::Certificate>> readCertificateBundle(const std::string& path);

// Where the changes of access each sync makes are recorded (see
// userSyncer::SetJournal).
struct JournalOptions {
  // The append-only journal of JSON lines; empty: only the log.
  std::string path;
  size_t max_bytes = accessjournal::kMaxJournalBytes;
  std::function<std::chrono::system_clock::time_point()> now;  // default: the system clock
};

// What a dry run found (see userSyncer::DryRun).
struct DryRunResult {
  accessjournal::Record record;  // the changes against the access data file on disk
  sync::SyncStats stats;         // what the sync would write
};

// What one sync did, for the post-sync tasks.
struct SyncOutcome {
  enum class Trigger {
    kStart,     // the sync the daemon runs at start (RunSync)
    kSchedule,  // its period had passed
    kRequest,   // SyncNow
  };
  Trigger trigger = Trigger::kStart;
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ended;
  base::Status status;    // Sync's result
  sync::SyncStats stats;  // what was written; meaningful when status.ok()
  std::string host_id;    // in use after the sync; empty while unknown
  std::string server;     // the client's base URL; empty while no client is loaded
  // The access journal's lines of this sync by event (accessjournal's
  // names, "initial_access" and "more_changes" included); empty when it
  // recorded nothing.
  std::map<std::string, uint64_t> changes;
};

class userSyncer {
 public:
  using ClientLoader = std::function<base::Result<std::unique_ptr<http::Client>>()>;
  using LogFunc = base::LogFunc;
  using PostSyncTask = std::function<void(const SyncOutcome&)>;

  // `host_id` is canonical UUID text, or empty to derive it from the identity
  // certificate. `load_client` and `log` are seams for tests; by default the
  // client comes from identity::LoadClient (of the files SetIdentity names)
  // and lines go to the standard logger. A failed sync logs its error at
  // LogLevel::kError, a good one "access data updated" at kInfo (see Start).
  userSyncer(std::string host_id, std::string filename, base::Duration period,
             ClientLoader load_client = nullptr, LogFunc log = nullptr);
  // Stops the scheduler and waits for a running sync to end.
  ~userSyncer();

  userSyncer(const userSyncer&) = delete;
  userSyncer& operator=(const userSyncer&) = delete;

  // The set-up, before the first sync (not thread-safe against syncs):
  // the temporary files of the access data file are recorded in `temps`
  // (not owned; must outlive the syncer); `task` runs after every sync;
  // `tick` is called on the scheduler's thread every `interval` between
  // syncs and after each (see Scheduler).
  void SetTempFiles(base::TempFiles* temps) { temps_ = temps; }
  // The identity files: the client's, the certificate's whose host ID is
  // used when none was given, and whose expiry explains a failed request.
  // None by default.
  void SetIdentity(identity::Paths paths) { identity_ = std::move(paths); }
  // The lookup index each sync writes (see sync); none by default. After a
  // sync, what it left out is logged: at kWarning when the set differs from
  // the last successful sync's (or at the first), at kInfo when it is the
  // same; why it could not be written is logged at the first sync that fails
  // to write it, not again until one writes it.
  void SetIndex(sync::IndexOptions index) { index_ = std::move(index); }
  // The sudoers drop-in (sudoers::UpdateDropIn) kept after each sync that
  // read the lists: the rules of the sudoers the index serves, by UID, or
  // no file when there are none (no index written, the sudo group not
  // served). Empty `path`: the feature is off, and the drop-in at
  // sudoers::kDefaultSudoersFile is removed instead. Not kept unless set.
  // A failure is logged at kError at the first sync that fails, not again
  // until one succeeds; it never fails the sync.
  void SetSudoersFile(std::string path) {
    sudoers_file_ = std::move(path);
    sudoers_on_ = true;
  }
  void AddPostSyncTask(PostSyncTask task) { tasks_.push_back(std::move(task)); }
  void SetTick(std::function<void()> tick, std::chrono::nanoseconds interval);
  // Moves the schedule by the host's offset in [0, splay) (see
  // SplayOffset), taken at Start from the host ID then in use; while that
  // is unknown, by a random offset in the same range.
  void SetSplay(std::chrono::nanoseconds splay) { splay_ = splay; }
  // Records the changes of access of each sync that changes the file: the
  // file on disk before the sync (whatever wrote it, a run of the daemon
  // before a restart included) is compared with the one written, and the
  // record (accessjournal::MakeRecord: the 100 weightiest changes) goes to
  // the log at kInfo, a line each, and every change as JSON lines to
  // `journal.path` (accessjournal::JournalText, within the room its bound
  // leaves). No file before the sync
  // gives the one initial line. A sync answered 304, or one that wrote the
  // same bytes, records nothing. What keeps the changes from being recorded
  // (an unreadable file, a full journal) is logged at kWarning and never
  // fails the sync. Off by default.
  void SetJournal(JournalOptions journal) {
    journal_ = std::move(journal);
    journal_on_ = true;
  }

  // Runs one sync on the calling thread: getIdentity, then sync. After a
  // successful sync the lists are asked for conditionally (see sync's
  // validators) while the host ID, the server and the file stay the same;
  // any failure forgets the validators. A sync whose lists both answered
  // 304 reports the counts of the last sync that read them, changed false
  // and not_modified true. Call it
  // only before Start, and not from two threads at once (afterwards syncs
  // belong to the scheduler's thread).
  // Errors: getIdentity's, then sync's.
  base::Status Sync();

  // One sync that writes nothing: the lists are fetched, decoded and
  // converted as Sync does, into "access.json" in `dir` (the caller's
  // private directory, see DryRunDir; the file is removed before
  // returning), its temporary file recorded in `temps` (may be null),
  // without validators, index, journal or post-sync work; the result
  // compares it with the access data file on disk. Only before Start, as
  // Sync. Errors: getIdentity's, then sync's.
  base::Result<DryRunResult> DryRun(const std::string& dir, base::TempFiles* temps);

  // Sync, then the post-sync tasks with its outcome (trigger kStart).
  // Returns Sync's result. Only before Start, as Sync.
  base::Status RunSync();

  // Starts the scheduler: the first scheduled sync starts one period from
  // now. Each one logs "access data updated", or "access data unchanged
  // (not modified)" when both lists answered 304 and nothing was written,
  // or its error; runs the post-sync tasks, and the next is scheduled.
  void Start();

  // Asks for a sync at once (after the running one, if any). Returns true
  // when the request is new, having called `announce` (when set) before the
  // sync can start; false when it joins a request that waits for its sync
  // already, before Start and after Stop (see Scheduler::RunNow, also for
  // what `announce` must not do).
  bool SyncNow(const std::function<void()>& announce = nullptr);

  // Stops the scheduler; no sync starts after Stop returns. Returns at once,
  // even while a sync runs (that sync replaces the file whole or not at all).
  void Stop();

  // Work that follows each sync (the first one and the scheduled ones) on
  // the same thread, with the identity client, whether the sync succeeded or
  // not (not when no client could be had). Set it before the first Sync.
  using AfterSync = std::function<void(http::Client&)>;
  void SetAfterSync(AfterSync after) { after_sync_ = std::move(after); }

  // Whether a scheduled sync is running at this moment.
  bool Syncing() const;

  // Asks the next sync to read the configuration home again before it
  // starts (defaults.json, identity.json and the files they name), as
  // SIGHUP does. Thread-safe. That sync (and the later ones) use what was
  // read when it is sound: a client can be made from it, the key pair
  // loads, and without a host ID given the certificate names one; the new
  // client and host ID replace the old, and "reloaded the configuration
  // home: server <url>, host ID <id>" is logged at kInfo. When it is not,
  // the client and host ID in use stay and "error reloading the
  // configuration home, keeping the one in use: <error>" is logged at
  // kError (the errors are getIdentity's, and LoadX509KeyPair's wrapped as
  // "error loading identity key pair: %v"). Before any client was had there
  // is nothing to keep: the sync loads one as usual and reports its error.
  void RequestReload() { reload_requested_.store(true); }

  // Told the outcome of each reload, on the syncs' thread: nullopt when it
  // succeeded, else the error (not called when there was nothing to keep).
  using ReloadObserver = std::function<void(const std::optional<std::string>& error)>;
  void SetReloadObserver(ReloadObserver observer) { reload_observer_ = std::move(observer); }

  // The host ID in use: as given, or as derived by the last successful
  // getIdentity. For tests and logs; read it only on the thread of the syncs.
  const std::string& host_id() const { return hostID_; }

 private:
  // The stored client and host ID, loading and deriving what is missing.
  // Errors: "error loading identity client: %v", "error loading default
  // identity: %v", "error validating identity file: %v", "error parsing
  // default identity: %v", "incompatible certificate: missing host uuid",
  // "error parsing host-id: %v". A failure keeps what earlier stages stored.
  base::Result<std::pair<http::Client*, std::string>> getIdentity();
  // One sync with its timing, then the post-sync tasks.
  base::Status runSync(SyncOutcome::Trigger trigger);
  void onTimer(RunReason reason);
  // The reload RequestReload asks for (see there).
  void Reload();
  // A client and host ID from the configuration home as it is now; errors
  // as RequestReload says.
  base::Result<std::pair<std::unique_ptr<http::Client>, std::string>> LoadIdentity();
  // Compares the file as it was before the sync (open at `before`, or none
  // when `had_file` is false) with the one on disk now, and records the
  // changes.
  // `stats` says which grants the lookup index does not serve.
  void RecordChanges(int before, bool had_file, const std::string& host_id,
                     const sync::SyncStats& stats);

  std::unique_ptr<http::Client> client_;
  bool host_id_given_ = false;  // by the option: kept across reloads
  std::atomic<bool> reload_requested_{false};
  ReloadObserver reload_observer_;
  std::unique_ptr<Scheduler> timer_;
  base::Duration period_;
  std::string hostID_;
  std::string filename_;
  ClientLoader load_client_;
  identity::Paths identity_;
  LogFunc log_;
  base::TempFiles* temps_ = nullptr;
  sync::IndexOptions index_;
  bool index_failing_ = false;  // the last sync wrote no index
  // What the last successful sync left out of the index (its digest);
  // unset before the first.
  std::optional<uint64_t> left_out_digest_;
  std::vector<PostSyncTask> tasks_;
  std::function<void()> tick_;
  std::chrono::nanoseconds tick_interval_{0};
  std::chrono::nanoseconds splay_{0};
  sync::SyncStats last_stats_;                    // of the sync that just ran
  std::map<std::string, uint64_t> last_changes_;  // recorded by the sync that just ran
  AfterSync after_sync_;
  // The lists' validators from the last successful sync, for the host ID
  // and server they were had from and while the file stays as that sync
  // left it (file_mark_); forgotten when anything else is true.
  sync::SyncValidators validators_;
  std::string validators_host_;
  std::string validators_server_;
  std::string file_mark_;
  sync::SyncStats good_stats_;  // the counts of the last sync that read the lists
  JournalOptions journal_;
  bool journal_on_ = false;
  std::string sudoers_file_;
  bool sudoers_on_ = false;
  bool sudoers_failing_ = false;  // the last attempt to keep the drop-in failed
  // Brings the sudoers drop-in in line with a sync's served sudoers.
  void KeepSudoers(const std::vector<uint32_t>& uids);
};

}  // namespace trel::metadata_daemon

#endif  // TREL_PROGRAMS_TREL_SSH_METADATA_USER_SYNCER_H_
