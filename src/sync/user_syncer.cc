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
      log_(log ? std::move(log)
               : LogFunc([](const std::string& line) { base::StdLogger().Print(line); })) {}

userSyncer::~userSyncer() {
  // The timer's callback uses every other member: end it first.
  timer_.reset();
}

base::Result<std::pair<http::Client*, std::string>> userSyncer::getIdentity() {
  if (client_ && !hostID_.empty()) return std::make_pair(client_.get(), hostID_);

  TREL_ASSIGN_OR_RETURN_WRAP(client_, load_client_(), "error loading identity client");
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

base::Status userSyncer::Sync() {
  TREL_ASSIGN_OR_RETURN(const auto identity, getIdentity());
  base::Status status = sync(*identity.first, identity.second, filename_);
  if (after_sync_) after_sync_(*identity.first);
  // The sync's bodies, records and document are freed by now, but the
  // allocator would keep their pages until the next sync, in every thread's
  // arena: hand them back to the system.
  ::malloc_trim(0);
  return status;
}

void userSyncer::Start() {
  // The callback re-arms through the timer it is given, not through timer_,
  // which is not yet stored when a period of zero fires at once.
  timer_ = std::make_unique<base::Timer>([this](base::Timer& timer) { onTimer(timer); });
  timer_->Reset(period_);
}

void userSyncer::onTimer(base::Timer& timer) {
  if (base::Status s = Sync(); !s.ok()) {
    log_(s.error().Text());
  } else {
    log_("access data updated");
  }
  timer.Reset(period_);
}

void userSyncer::Stop() {
  if (timer_) timer_->Stop();
}

bool userSyncer::Syncing() const { return timer_ && timer_->Running(); }

}  // namespace trel::sync
