#include "identity/cert_renewer.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/logger.h"
#include "identity/certificate_check.h"
#include "identity/server_renewer.h"

namespace trel::identity {

using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

// The wait from `now` until `due`, between one second and kMaxCheckDelay.
// Worked out in whole seconds first: a date far off (up to 9999) does not
// fit in nanoseconds.
nanoseconds WaitUntil(identity::CertTime due, identity::TimePoint now) {
  const identity::CertTime now_s = identity::ToCertTime(now);
  if (due - now_s > kMaxCheckDelay) return kMaxCheckDelay;
  const nanoseconds wait = (due - now_s) - (now - now_s);
  return std::clamp<nanoseconds>(wait, seconds(1), kMaxCheckDelay);
}

}  // namespace

CertRenewer::CertRenewer(nanoseconds retry, bool renew, Seams seams, base::TempFiles* temps)
    : retry_(std::max<nanoseconds>(retry, seconds(1))), renew_(renew), seams_(std::move(seams)) {
  if (!seams_.now) seams_.now = [] { return std::chrono::system_clock::now(); };
  if (!seams_.monotonic) seams_.monotonic = [] { return std::chrono::steady_clock::now(); };
  if (!seams_.read) {
    seams_.read = [paths = seams_.identity] { return identity::ReadDefaultCertificate(paths); };
  }
  if (!seams_.renew) {
    seams_.renew = [paths = seams_.identity, temps](identity::TimePoint now) {
      return identity::RenewDefaultIdentity(paths, now, temps);
    };
  }
  if (!seams_.log) {
    seams_.log = [](base::LogLevel level, const std::string& line) {
      base::StdLogger().Print(level, line);
    };
  }
}

CertRenewer::~CertRenewer() { timer_.reset(); }

void CertRenewer::LogFailure(const std::string& line, Monotonic now) {
  if (last_failure_log_ && now - *last_failure_log_ < kFailureLogEvery) return;
  last_failure_log_ = now;
  seams_.log(base::LogLevel::kError, line);
}

nanoseconds CertRenewer::Check() {
  const identity::TimePoint now = seams_.now();
  const Monotonic mono = seams_.monotonic();
  auto current = seams_.read();
  // An unreadable identity fails every sync too, and the sync says why.
  if (!current.ok()) return retry_;
  const identity::Validity& validity = current->validity;
  const identity::CertTime now_s = identity::ToCertTime(now);
  if (now_s >= validity.not_after - kWarnBefore &&
      (!last_warning_ || mono - *last_warning_ >= kWarnEvery)) {
    last_warning_ = mono;
    const bool expired = now_s >= validity.not_after;
    const char* verb = expired ? "expired" : "expires";
    seams_.log(expired ? base::LogLevel::kError : base::LogLevel::kWarning,
               std::string("identity certificate ") + verb + " at " +
                   identity::FormatRfc3339(validity.not_after));
  }

  if (!renew_) return kMaxCheckDelay;
  const identity::CertTime due = identity::RenewalTime(validity, current->host_id);
  if (now_s < due) return WaitUntil(due, now);
  return Renew(now, mono, current->host_id, validity);
}

nanoseconds CertRenewer::Renew(identity::TimePoint now, Monotonic mono, const std::string& host_id,
                               const identity::Validity& replaced) {
  // Within a back-off: whoever called early waits for its end.
  if (renew_not_before_ && mono < *renew_not_before_) {
    return std::max<nanoseconds>(*renew_not_before_ - mono, seconds(1));
  }
  auto renewed = seams_.renew(now);
  if (!renewed.ok()) {
    LogFailure("error renewing identity certificate: " + renewed.error().Text(), mono);
    return retry_;
  }
  last_failure_log_.reset();
  const identity::CertTime due = identity::RenewalTime(*renewed, host_id);
  if (identity::ToCertTime(now) < due) {
    backoff_ = nanoseconds::zero();
    renew_not_before_.reset();
    // Installed all the same (it passed every other check): a certificate
    // authority may shorten its certificates' lifetime. (One due again at
    // once says its end in the back-off's line instead.)
    if (std::string warning = identity::EarlierEndWarning(replaced.not_after, renewed->not_after);
        !warning.empty()) {
      seams_.log(base::LogLevel::kWarning, warning);
    }
    seams_.log(base::LogLevel::kInfo, "identity certificate renewed, valid until " +
                                          identity::FormatRfc3339(renewed->not_after));
    return WaitUntil(due, now);
  }

  // Renewed, yet due again at once: renewing at every check would ask the
  // server once a second for as long as it answers so.
  const nanoseconds longest = std::max<nanoseconds>(kMaxCheckDelay, retry_);
  const bool first = backoff_ == nanoseconds::zero();
  backoff_ = first ? retry_ : std::min(backoff_ * 2, longest);
  renew_not_before_ = mono + backoff_;
  if (first) {
    seams_.log(
        base::LogLevel::kWarning,
        fmt::format(
            "identity certificate renewed, valid until {}, but already due for renewal at {}: "
            "renewing again in {}, then less and less often, up to once every {}",
            identity::FormatRfc3339(renewed->not_after), identity::FormatRfc3339(due),
            base::FormatDuration(backoff_), base::FormatDuration(longest)));
  }
  return backoff_;
}

void CertRenewer::Start() {
  timer_ = std::make_unique<base::Timer>([this](base::Timer& timer) { timer.Reset(Check()); });
  timer_->Reset(nanoseconds::zero());
}

void CertRenewer::Stop() {
  if (timer_) timer_->Stop();
}

bool CertRenewer::Checking() const { return timer_ && timer_->Running(); }

}  // namespace trel::identity
