/*
 * Runs syncs of one file, either directly through RunSync or from a Scheduler job, and reports how
 * each one went. Both paths meet in runSync, which calls Sync and hands the outcome to the
 * registered tasks. Sync gets a client and host ID from getIdentity before it does the work. No
 * lock here guards the client, host ID or last stats, so direct calls belong before Start, after
 * which the scheduler's job uses them.
 */
#include "sync/user_syncer.h"

#include <malloc.h>

#include "base/file.h"
#include "base/logger.h"
#include "base/uuid.h"
#include "errs/errs.h"
#include "identity/client.h"
#include "identity/identity.h"
#include "sync/sync.h"

namespace trel::sync {

base::Result<std::vector<pemutil::Certificate>> readCertificateBundle(const std::string& path) {
  base::Result<std::string> data = base::ReadFile(path, base::kPemFileLimit);
  if (!data.ok()) return *errs::FileError(data.error(), path);
  return pemutil::ParseCertificateBundle(*data, path, pemutil::PemDetection::kPrefix);
}

userSyncer::userSyncer(std::string host_id, std::string filename, base::Duration period,
                       ClientLoader load_client, LogFunc log)
    : period_(period),
      hostID_(std::move(host_id)),
      filename_(std::move(filename)),
      load_client_(load_client ? std::move(load_client) : ClientLoader(identity::LoadClient)),
      log_(log ? std::move(log) : LogFunc([](base::LogLevel level, const std::string& line) {
        base::StdLogger().Print(level, line);
      })) {}

userSyncer::~userSyncer() {
  // The scheduler's job uses every other member: end it first.
  timer_.reset();
}

base::Result<std::pair<http::Client*, std::string>> userSyncer::getIdentity() {
  // The shortcut needs both values: after a call that loaded a client but failed to derive the
  // host ID, the next call loads a client again. The returned pointer is borrowed from client_.
  if (client_ && !hostID_.empty()) return std::make_pair(client_.get(), hostID_);

  TREL_ASSIGN_OR_RETURN_WRAP(client_, load_client_(), "error loading identity client");
  // Both limits are set before either return below, so they hold with a given host ID as well as a
  // derived one.
  client_->SetTimeout(kRequestTimeout);
  client_->SetBodyLimit(kMaxUserListBytes);
  if (!hostID_.empty()) return std::make_pair(client_.get(), hostID_);

  TREL_ASSIGN_OR_RETURN_WRAP(const identity::Identity id, identity::LoadDefaultIdentity(),
                             "error loading default identity");
  if (base::Status s = id.Validate(); !s.ok()) {
    return base::Error::Wrap("error validating identity file", s.error());
  }
  TREL_ASSIGN_OR_RETURN_WRAP(const std::vector<pemutil::Certificate> certs,
                             readCertificateBundle(id.certificate),
                             "error parsing default identity");
  TREL_ASSIGN_OR_RETURN_WRAP(const std::optional<base::Uuid> uuid, pemutil::HostUuid(certs),
                             "error parsing host-id");
  if (!uuid) return base::Error("incompatible certificate: missing host uuid");
  hostID_ = uuid->ToString();
  return std::make_pair(client_.get(), hostID_);
}

// Has an effect only before Start, which copies both values into the scheduler's options.
void userSyncer::SetTick(std::function<void()> tick, std::chrono::nanoseconds interval) {
  tick_ = std::move(tick);
  tick_interval_ = interval;
}

base::Status userSyncer::Sync() {
  // Cleared first because runSync copies the stats even after a failure; a failed sync must not
  // report the numbers of the one before.
  last_stats_ = SyncStats{};
  TREL_ASSIGN_OR_RETURN(const auto identity, getIdentity());
  base::Result<SyncStats> stats = sync(*identity.first, identity.second, filename_, temps_);
  if (after_sync_) after_sync_(*identity.first);
  // The sync's bodies, records and document are freed by now, but the
  // allocator would keep their pages until the next sync, in every thread's
  // arena: hand them back to the system.
  ::malloc_trim(0);
  if (!stats.ok()) return stats.error();
  last_stats_ = *stats;
  return base::Status::Ok();
}

base::Status userSyncer::RunSync() { return runSync(SyncOutcome::Trigger::kStart); }

base::Status userSyncer::runSync(SyncOutcome::Trigger trigger) {
  SyncOutcome outcome;
  outcome.trigger = trigger;
  outcome.started = std::chrono::system_clock::now();
  outcome.status = Sync();
  outcome.ended = std::chrono::system_clock::now();
  outcome.stats = last_stats_;
  // Read after Sync, which may only just have derived the host ID or loaded the client. Without a
  // client the server field keeps its default.
  outcome.host_id = hostID_;
  if (client_) outcome.server = client_->ca_url().ToString();
  for (const PostSyncTask& task : tasks_) task(outcome);
  return outcome.status;
}

void userSyncer::Start() {
  // Stop leaves timer_ set, so Start also does nothing after a Stop.
  if (timer_) return;
  timer_ = std::make_unique<Scheduler>(Scheduler::Options{
      .period = period_,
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

// Gives false without calling announce when Start has not run; otherwise the scheduler's RunNow
// decides.
bool userSyncer::SyncNow(const std::function<void()>& announce) {
  return timer_ && timer_->RunNow(announce);
}

void userSyncer::Stop() {
  if (timer_) timer_->Stop();
}

bool userSyncer::Syncing() const { return timer_ && timer_->Running(); }

}  // namespace trel::sync
