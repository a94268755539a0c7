#include "programs/trel-ssh-metadata/user_syncer.h"

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

#include <random>

#include <fmt/format.h>

#include "accessjournal/snapshot.h"
#include "base/file.h"
#include "base/logger.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "errs/errs.h"
#include "identity/client.h"
#include "identity/identity.h"
#include "sudoers/dropin.h"
#include "sync/sync.h"

namespace trel::metadata_daemon {

base::Result<std::vector<crypto::pem::Certificate>> readCertificateBundle(const std::string& path) {
  base::Result<std::string> data = base::ReadFile(path, base::kPemFileLimit);
  if (!data.ok()) return *errs::FileError(data.error(), path);
  return crypto::pem::ParseCertificateBundle(*data, path, crypto::pem::PemDetection::kPrefix);
}

namespace {

// The host ID the identity's certificate names, for the sync's first load
// and for a reload alike.
base::Result<std::string> HostIdOf(const identity::Identity& id) {
  TREL_ASSIGN_OR_RETURN_WRAP(const std::vector<crypto::pem::Certificate> certs,
                             readCertificateBundle(id.certificate),
                             "error parsing default identity");
  TREL_ASSIGN_OR_RETURN_WRAP(const std::optional<base::Uuid> uuid, crypto::pem::HostUuid(certs),
                             "error parsing host-id");
  if (!uuid) return base::Error("incompatible certificate: missing host uuid");
  return uuid->ToString();
}

}  // namespace

userSyncer::userSyncer(std::string host_id, std::string filename, base::Duration period,
                       ClientLoader load_client, LogFunc log)
    : host_id_given_(!host_id.empty()),
      period_(period),
      hostID_(std::move(host_id)),
      filename_(std::move(filename)),
      load_client_(std::move(load_client)),
      log_(log ? std::move(log) : LogFunc([](base::LogLevel level, const std::string& line) {
        base::StdLogger().Print(level, line);
      })) {}

userSyncer::~userSyncer() {
  // The scheduler's job uses every other member: end it first.
  timer_.reset();
}

base::Result<std::pair<http::Client*, std::string>> userSyncer::getIdentity() {
  if (client_ && !hostID_.empty()) return std::make_pair(client_.get(), hostID_);

  TREL_ASSIGN_OR_RETURN_WRAP(client_,
                             load_client_ ? load_client_() : identity::LoadClient(identity_),
                             "error loading identity client");
  client_->SetTimeout(kRequestTimeout);
  client_->SetBodyLimit(kMaxUserListBytes);
  if (!hostID_.empty()) return std::make_pair(client_.get(), hostID_);

  TREL_ASSIGN_OR_RETURN_WRAP(const identity::Identity id, identity::LoadDefaultIdentity(identity_),
                             "error loading default identity");
  if (base::Status s = id.Validate(); !s.ok()) {
    return base::Error::Wrap("error validating identity file", s.error());
  }
  TREL_ASSIGN_OR_RETURN(hostID_, HostIdOf(id));
  return std::make_pair(client_.get(), hostID_);
}

void userSyncer::SetTick(std::function<void()> tick, std::chrono::nanoseconds interval) {
  tick_ = std::move(tick);
  tick_interval_ = interval;
}

namespace {

// What identifies the file as a sync left it: a replaced or edited file
// gets another mark, and its validators no longer stand for it. Empty when
// the file cannot be looked at.
std::string FileMark(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "";
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec);
}

}  // namespace

base::Result<std::pair<std::unique_ptr<http::Client>, std::string>> userSyncer::LoadIdentity() {
  TREL_ASSIGN_OR_RETURN_WRAP(std::unique_ptr<http::Client> client,
                             load_client_ ? load_client_() : identity::LoadClient(identity_),
                             "error loading identity client");
  client->SetTimeout(kRequestTimeout);
  client->SetBodyLimit(kMaxUserListBytes);
  TREL_ASSIGN_OR_RETURN_WRAP(const identity::Identity id, identity::LoadDefaultIdentity(identity_),
                             "error loading default identity");
  if (base::Status s = id.Validate(); !s.ok()) {
    return base::Error::Wrap("error validating identity file", s.error());
  }
  // The client loads the pair only at its first handshake: a reload that
  // is taken must not fail there.
  if (!id.certificate.empty()) {
    base::Result<identity::TlsCertificate> pair = identity::LoadX509KeyPair(id.certificate, id.key);
    if (!pair.ok()) return base::Error::Wrap("error loading identity key pair", pair.error());
  }
  if (host_id_given_) return std::make_pair(std::move(client), hostID_);
  TREL_ASSIGN_OR_RETURN(std::string host_id, HostIdOf(id));
  return std::make_pair(std::move(client), std::move(host_id));
}

void userSyncer::Reload() {
  // Nothing loaded yet: the sync loads as always and reports its error.
  if (!client_) return;
  base::Result<std::pair<std::unique_ptr<http::Client>, std::string>> loaded = LoadIdentity();
  if (!loaded.ok()) {
    log_(
        base::LogLevel::kError,
        "error reloading the configuration home, keeping the one in use: " + loaded.error().Text());
    if (reload_observer_) reload_observer_(loaded.error().Text());
    return;
  }
  client_ = std::move(loaded->first);
  hostID_ = std::move(loaded->second);
  log_(base::LogLevel::kInfo, fmt::format("reloaded the configuration home: server {}, host ID {}",
                                          client_->ca_url().ToString(), hostID_));
  if (reload_observer_) reload_observer_(std::nullopt);
}

base::Status userSyncer::Sync() {
  if (reload_requested_.exchange(false)) Reload();
  last_stats_ = sync::SyncStats{};
  last_changes_.clear();
  base::Result<std::pair<http::Client*, std::string>> identity = getIdentity();
  if (!identity.ok()) {
    validators_ = sync::SyncValidators{};
    return identity.error();
  }
  const std::string server = identity->first->ca_url().ToString();
  if (identity->second != validators_host_ || server != validators_server_ || file_mark_.empty() ||
      FileMark(filename_) != file_mark_) {
    validators_ = sync::SyncValidators{};
  }
  // The file as it is before the sync, for the journal: open now, it can
  // be read after the sync has renamed a new one into its place.
  base::UniqueFd before;
  bool had_file = false;
  if (journal_on_) {
    before =
        base::UniqueFd(::open(filename_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    had_file = before || errno != ENOENT;
  }
  const sync::SyncRequest request{.host_id = identity->second,
                                  .filename = filename_,
                                  .temps = temps_,
                                  .limits = sync::SyncLimits{.identity = identity_},
                                  .validators = &validators_,
                                  .index = index_};
  base::Result<sync::SyncStats> stats = sync::sync(*identity->first, request);
  if (journal_on_ && stats.ok() && !stats->not_modified && stats->changed) {
    RecordChanges(before.get(), had_file, identity->second, *stats);
  }
  before.reset();
  validators_host_ = identity->second;
  validators_server_ = server;
  file_mark_ = stats.ok() ? FileMark(filename_) : "";
  if (stats.ok() && stats->not_modified) {
    sync::SyncStats same = good_stats_;
    same.changed = false;
    same.not_modified = true;
    *stats = same;
  } else if (stats.ok()) {
    good_stats_ = *stats;
  }
  if (sudoers_on_ && stats.ok() && !stats->not_modified) KeepSudoers(stats->index_sudoer_uids);
  const auto* identity_ptr = &*identity;
  if (after_sync_) after_sync_(*identity_ptr->first);
  // The sync's bodies, records and document are freed by now, but the
  // allocator would keep their pages until the next sync, in every thread's
  // arena: hand them back to the system.
  ::malloc_trim(0);
  if (!stats.ok()) return stats.error();
  last_stats_ = *stats;
  // What the lists repeat, once a sync that read them.
  if (!stats->not_modified && !stats->duplicate_note.empty()) {
    log_(base::LogLevel::kWarning, stats->duplicate_note);
  }
  // A warning when the set left out is new (the first sync's included), so
  // that `journalctl -p warning` shows changes, not every period's repeat.
  if (!stats->index_note.empty()) {
    const bool same = left_out_digest_ && *left_out_digest_ == stats->index_left_out_digest;
    log_(same ? base::LogLevel::kInfo : base::LogLevel::kWarning, stats->index_note);
  }
  left_out_digest_ = stats->index_left_out_digest;
  // Once until an index is written again: the texts of one cause differ
  // from sync to sync (they name a fresh temporary file).
  if (!stats->index_error.empty() && !index_failing_)
    log_(base::LogLevel::kError, stats->index_error);
  index_failing_ = !stats->index_error.empty();
  return base::Status::Ok();
}

void userSyncer::KeepSudoers(const std::vector<uint32_t>& uids) {
  const bool off = sudoers_file_.empty();
  base::Result<bool> kept =
      sudoers::UpdateDropIn(off ? sudoers::kDefaultSudoersFile : sudoers_file_,
                            off ? std::vector<uint32_t>() : uids, temps_);
  if (!kept.ok()) {
    if (!sudoers_failing_) {
      log_(base::LogLevel::kError, "error writing sudoers drop-in: " + kept.error().Text());
    }
    sudoers_failing_ = true;
    return;
  }
  sudoers_failing_ = false;
  if (*kept) {
    log_(base::LogLevel::kInfo,
         uids.empty() || off
             ? fmt::format("sudoers drop-in {} removed",
                           off ? sudoers::kDefaultSudoersFile : sudoers_file_)
             : fmt::format("sudoers drop-in {} updated: {} sudoers", sudoers_file_, uids.size()));
  }
}

void userSyncer::RecordChanges(int before, bool had_file, const std::string& host_id,
                               const sync::SyncStats& stats) {
  auto warn = [this](const base::Error& e) {
    log_(base::LogLevel::kWarning, "error recording access changes: " + e.Text());
  };
  std::optional<accessjournal::Snapshot> was;
  if (had_file) {
    base::Result<accessjournal::Snapshot> read =
        before >= 0
            ? accessjournal::Snapshot::ReadFd(before)
            : base::Result<accessjournal::Snapshot>(base::Error::Path("open", filename_, EACCES));
    // A previous file that cannot be read counts as none: the record then
    // says what access there is now.
    if (!read.ok()) {
      warn(base::Error::Wrap("previous access data", read.error()));
    } else {
      was = std::move(read).value();
    }
  }
  // Without a previous snapshot the record says only how many profiles
  // there are: no account needs keeping.
  base::Result<std::optional<accessjournal::Snapshot>> now =
      accessjournal::Snapshot::ReadFile(filename_, was ? accessjournal::Snapshot::Detail::kAccounts
                                                       : accessjournal::Snapshot::Detail::kCounts);
  if (!now.ok() || !now->has_value()) {
    if (!now.ok()) warn(now.error());
    return;
  }
  accessjournal::Record record = accessjournal::MakeRecord(was ? &*was : nullptr, **now);
  // A grant means what the host serves: with a lookup index, what it left
  // out is recorded as such, not as access given.
  accessjournal::NotServedReason not_served;
  std::map<std::string, std::string, std::less<>> why;
  if (!index_.path.empty()) {
    for (const nssindex::LeftOut& l : stats.index_left_out_entries) why.emplace(l.name, l.reason);
    not_served = [&](const std::string& user) -> std::string {
      if (!stats.index_error.empty()) return "lookup index not written";
      const auto it = why.find(user);
      return it == why.end() ? std::string() : it->second;
    };
    accessjournal::MarkNotServed(&record, not_served);
  }
  if (record.empty()) return;
  // The journal's lines by event, for the metrics.
  if (record.initial) ++last_changes_["initial_access"];
  for (const accessjournal::Change& c : record.shown) {
    ++last_changes_[accessjournal::EventName(c.event)];
  }
  if (record.more > 0) ++last_changes_["more_changes"];
  // The journal first, then the log: a line in the log means the journal
  // holds it too (or a warning says why not). The journal holds every
  // change, the log the weightiest.
  base::Status appended = base::Status::Ok();
  if (!journal_.path.empty()) {
    const auto time = journal_.now ? journal_.now() : std::chrono::system_clock::now();
    appended = accessjournal::AppendToJournalWith(
        journal_.path,
        [&](size_t room) {
          return accessjournal::JournalText(was ? &*was : nullptr, **now, time, host_id, room,
                                            not_served);
        },
        journal_.max_bytes);
  }
  was.reset();
  now->reset();
  for (const std::string& line : record.Lines()) log_(base::LogLevel::kInfo, line);
  if (!appended.ok()) warn(appended.error());
}

base::Result<DryRunResult> userSyncer::DryRun(const std::string& dir, base::TempFiles* temps) {
  TREL_ASSIGN_OR_RETURN(const auto identity, getIdentity());
  const std::string target = dir + "/access.json";
  // Removes what the run wrote, whatever happens.
  struct Cleanup {
    const std::string& target;
    ~Cleanup() { ::unlink(target.c_str()); }
  } cleanup{target};
  TREL_ASSIGN_OR_RETURN(
      sync::SyncStats stats,
      sync::sync(*identity.first, {.host_id = identity.second,
                                   .filename = target,
                                   .temps = temps,
                                   .limits = sync::SyncLimits{.identity = identity_}}));
  TREL_ASSIGN_OR_RETURN_WRAP(std::optional<accessjournal::Snapshot> was,
                             accessjournal::Snapshot::ReadFile(filename_),
                             "error reading access data");
  TREL_ASSIGN_OR_RETURN_WRAP(
      std::optional<accessjournal::Snapshot> now,
      accessjournal::Snapshot::ReadFile(target, was ? accessjournal::Snapshot::Detail::kAccounts
                                                    : accessjournal::Snapshot::Detail::kCounts),
      "error reading access data");
  if (!now) return base::Error("error reading access data: " + target + " is missing");
  DryRunResult result;
  result.record = accessjournal::MakeRecord(was ? &*was : nullptr, *now);
  result.stats = stats;
  return result;
}

base::Status userSyncer::RunSync() { return runSync(SyncOutcome::Trigger::kStart); }

base::Status userSyncer::runSync(SyncOutcome::Trigger trigger) {
  SyncOutcome outcome;
  outcome.trigger = trigger;
  outcome.started = std::chrono::system_clock::now();
  outcome.status = Sync();
  outcome.ended = std::chrono::system_clock::now();
  outcome.stats = last_stats_;
  outcome.changes = last_changes_;
  outcome.host_id = hostID_;
  if (client_) outcome.server = client_->ca_url().ToString();
  for (const PostSyncTask& task : tasks_) task(outcome);
  return outcome.status;
}

void userSyncer::Start() {
  if (timer_) return;
  std::chrono::nanoseconds offset{0};
  if (splay_.count() > 0) {
    if (!hostID_.empty()) {
      offset = SplayOffset(hostID_, splay_);
    } else {
      // No host ID to spread by yet: a random place spreads as well, only
      // not the same one at every start.
      std::random_device random;
      offset = SplayOffset(std::to_string(random()) + ":" + std::to_string(random()), splay_);
    }
  }
  if (splay_.count() > 0) {
    log_(base::LogLevel::kInfo,
         fmt::format("sync splay {}: scheduled syncs move by {}", base::FormatDuration(splay_),
                     base::FormatDuration(std::chrono::duration_cast<base::Duration>(offset))));
  }
  timer_ = std::make_unique<Scheduler>(Scheduler::Options{
      .period = period_,
      .offset = offset,
      .run = [this](RunReason reason) { onTimer(reason); },
      .tick = tick_,
      .tick_interval = tick_interval_,
  });
  timer_->Start();
}

void userSyncer::onTimer(RunReason reason) {
  const SyncOutcome::Trigger trigger = reason == RunReason::kRequest
                                           ? SyncOutcome::Trigger::kRequest
                                           : SyncOutcome::Trigger::kSchedule;
  if (base::Status s = runSync(trigger); !s.ok()) {
    log_(base::LogLevel::kError, s.error().Text());
  } else if (last_stats_.not_modified) {
    // Both lists answered 304: nothing was written.
    log_(base::LogLevel::kInfo, "access data unchanged (not modified)");
  } else {
    log_(base::LogLevel::kInfo, "access data updated");
  }
}

bool userSyncer::SyncNow(const std::function<void()>& announce) {
  return timer_ && timer_->RunNow(announce);
}

void userSyncer::Stop() {
  if (timer_) timer_->Stop();
}

bool userSyncer::Syncing() const { return timer_ && timer_->Running(); }

}  // namespace trel::metadata_daemon
