/*
 * Keeps watch over the identity certificate from a self-rearming timer. Check does the work: it
 * reads the certificate, warns near expiry, renews when due, and returns the wait that Start's
 * callback uses to schedule the next round. The two last-log times carry over between checks and
 * keep repeated messages down.
 */
#include "sync/cert_renewer.h"

#include <algorithm>

#include "base/logger.h"
#include "identity/server_renewer.h"

namespace trel::sync {

using std::chrono::nanoseconds;

CertRenewer::CertRenewer(nanoseconds retry, bool renew, Seams seams)
    : retry_(std::max<nanoseconds>(retry, std::chrono::seconds(1))),
      renew_(renew),
      seams_(std::move(seams)) {
  if (!seams_.now) seams_.now = [] { return std::chrono::system_clock::now(); };
  if (!seams_.read) seams_.read = identity::ReadDefaultCertificate;
  if (!seams_.renew) seams_.renew = identity::RenewDefaultIdentity;
  if (!seams_.log) seams_.log = [](const std::string& line) { base::StdLogger().Print(line); };
}

CertRenewer::~CertRenewer() { timer_.reset(); }

void CertRenewer::LogFailure(const std::string& line, identity::TimePoint now) {
  // A suppressed line does not move the stored time, so failures every 15 minutes still log once
  // an hour.
  if (last_failure_log_ && now - *last_failure_log_ < kFailureLogEvery) return;
  last_failure_log_ = now;
  seams_.log(line);
}

nanoseconds CertRenewer::Check() {
  const identity::TimePoint now = seams_.now();
  auto current = seams_.read();
  // An unreadable identity fails every sync too, and the sync says why.
  if (!current.ok()) return retry_;
  const identity::Validity& validity = current->validity;
  if (now >= validity.not_after - kWarnBefore &&
      (!last_warning_ || now - *last_warning_ >= kWarnEvery)) {
    last_warning_ = now;
    const char* verb = now < validity.not_after ? "expires" : "expired";
    seams_.log(std::string("identity certificate ") + verb + " at " +
               identity::FormatRfc3339(validity.not_after));
  }

  // With renewal off the checks go on hourly, since the expiry warning still depends on them.
  if (!renew_) return kMaxCheckDelay;
  identity::TimePoint due = identity::RenewalTime(validity, current->host_id);
  if (now >= due) {
    auto renewed = seams_.renew(now);
    if (!renewed.ok()) {
      LogFailure("error renewing identity certificate: " + renewed.error().Text(), now);
      return retry_;
    }
    // Forgets the old failure, so that the first one after a success is logged at once.
    last_failure_log_.reset();
    seams_.log("identity certificate renewed, valid until " +
               identity::FormatRfc3339(renewed->not_after));
    due = identity::RenewalTime(*renewed, current->host_id);
  }
  // A renewal due in 20 minutes waits 20 minutes, one due in five days waits an hour, and one
  // already past waits a second rather than spinning.
  return std::clamp<nanoseconds>(due - now, std::chrono::seconds(1), kMaxCheckDelay);
}

void CertRenewer::Start() {
  timer_ = std::make_unique<base::Timer>([this](base::Timer& timer) { timer.Reset(Check()); });
  timer_->Reset(nanoseconds::zero());
}

void CertRenewer::Stop() {
  if (timer_) timer_->Stop();
}

bool CertRenewer::Checking() const { return timer_ && timer_->Running(); }

}  // namespace trel::sync
