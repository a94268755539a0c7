#include "programs/trel-ssh-metadata/user_syncer.h"

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
#include "sync/sync.h"

namespace trel::metadata_daemon {

base::Result<std::vector<crypto::pem::Certificate>> readCertificateBundle(const std::string& path) {
  base::Result<std::string> data = base::ReadFile(path, base::kPemFileLimit);
  if (!data.ok()) return *errs::FileError(data.error(), path);
  return crypto::pem::ParseCertificateBundle(*data, path, crypto::pem::PemDetection::kPrefix);
}

userSyncer::userSyncer(std::string host_id, std::string filename, base::Duration period,
                       ClientLoader load_client, LogFunc log)
    : period_(period),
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
  TREL_ASSIGN_OR_RETURN_WRAP(const std::vector<crypto::pem::Certificate> certs,
                             readCertificateBundle(id.certificate),
                             "error parsing default identity");
  TREL_ASSIGN_OR_RETURN_WRAP(const std::optional<base::Uuid> uuid, crypto::pem::HostUuid(certs),
                             "error parsing host-id");
  if (!uuid) return base::Error("incompatible certificate: missing host uuid");
  hostID_ = uuid->ToString();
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

base::Status userSyncer::Sync() {
  last_stats_ = sync::SyncStats{};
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
  base::Result<sync::SyncStats> stats =
      sync::sync(*identity->first, identity->second, filename_, temps_,
                 sync::SyncLimits{.identity = identity_}, &validators_, index_);
  if (journal_on_ && stats.ok() && !stats->not_modified && stats->changed) {
    RecordChanges(before.get(), had_file, identity->second);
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
  const auto* identity_ptr = &*identity;
  if (after_sync_) after_sync_(*identity_ptr->first);
  // The sync's bodies, records and document are freed by now, but the
  // allocator would keep their pages until the next sync, in every thread's
  // arena: hand them back to the system.
  ::malloc_trim(0);
  if (!stats.ok()) return stats.error();
  last_stats_ = *stats;
  if (!stats->index_note.empty()) log_(base::LogLevel::kWarning, stats->index_note);
  // Once until an index is written again: the texts of one cause differ
  // from sync to sync (they name a fresh temporary file).
  if (!stats->index_error.empty() && !index_failing_)
    log_(base::LogLevel::kError, stats->index_error);
  index_failing_ = !stats->index_error.empty();
  return base::Status::Ok();
}

void userSyncer::RecordChanges(int before, bool had_file, const std::string& host_id) {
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
  const accessjournal::Record record = accessjournal::MakeRecord(was ? &*was : nullptr, **now);
  was.reset();
  now->reset();
  if (record.empty()) return;
  // The journal first, then the log: a line in the log means the journal
  // holds it too (or a warning says why not).
  base::Status appended = base::Status::Ok();
  if (!journal_.path.empty()) {
    const auto time = journal_.now ? journal_.now() : std::chrono::system_clock::now();
    appended = accessjournal::AppendToJournal(journal_.path, record.JsonLines(time, host_id),
                                              journal_.max_bytes);
  }
  for (const std::string& line : record.Lines()) log_(base::LogLevel::kInfo, line);
  if (!appended.ok()) warn(appended.error());
}

base::Result<DryRunResult> userSyncer::DryRun() {
  TREL_ASSIGN_OR_RETURN(const auto identity, getIdentity());
  const char* tmp = std::getenv("TMPDIR");
  std::string dir =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/trel-ssh-dry-run-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    return base::Error::Wrap("error creating temporary directory",
                             base::Error::Path("mkdtemp", dir, errno));
  }
  const std::string target = dir + "/access.json";
  // Removes what the run wrote, whatever happens.
  struct Cleanup {
    const std::string& dir;
    const std::string& target;
    ~Cleanup() {
      ::unlink(target.c_str());
      ::rmdir(dir.c_str());
    }
  } cleanup{dir, target};
  TREL_ASSIGN_OR_RETURN(
      sync::SyncStats stats,
      sync::sync(*identity.first, identity.second, target, nullptr,
                 sync::SyncLimits{.identity = identity_}, nullptr, sync::IndexOptions{}));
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
