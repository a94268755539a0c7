// The daemon's certificate keeper: renews the identity certificate on a
// schedule of its own (a certificate may be shorter-lived than the sync
// period) and warns before it expires.
//
// Each check reads the certificate (an unreadable one is left to the sync
// to report, and checked again one retry delay later); from kWarnBefore before its not-after it
// logs "identity certificate expires at <time>" (after it, "identity
// certificate expired at <time>"), at most once per kWarnEvery; once the
// renewal time has come (identity::RenewalTime) it renews and logs
// "identity certificate renewed, valid until <time>", or logs "error
// renewing identity certificate: <cause>" at most once per kFailureLogEvery
// and tries again one retry delay later. A failure never touches the
// certificate file (its replacement is atomic) and never ends the daemon.
//
// Thread-safety: Check runs on the caller's thread before Start, on the
// timer's thread afterwards; Start and Stop from one controlling thread.
#ifndef TREL_SYNC_CERT_RENEWER_H_
#define TREL_SYNC_CERT_RENEWER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/timer.h"
#include "identity/validity.h"

namespace trel::sync {

inline constexpr std::chrono::hours kWarnBefore{14 * 24};
inline constexpr std::chrono::hours kWarnEvery{24};
inline constexpr std::chrono::hours kFailureLogEvery{1};
// The longest wait between checks, so that a suspended machine or a changed
// clock delays a renewal by an hour at most.
inline constexpr std::chrono::hours kMaxCheckDelay{1};

class CertRenewer {
 public:
  // The outside world: the clock, the certificate reader, the renewal and
  // the log. Empty members take the real ones (the system clock,
  // identity::ReadDefaultCertificate, identity::RenewDefaultIdentity, the
  // standard logger).
  struct Seams {
    std::function<identity::TimePoint()> now;
    std::function<base::Result<identity::CertificateInfo>()> read;
    std::function<base::Result<identity::Validity>(identity::TimePoint)> renew;
    std::function<void(const std::string&)> log;
  };

  // `retry` is the wait after a failed check (the sync period: a failure is
  // retried about when the next sync runs); at least one second is waited.
  // With `renew` false the checks only warn.
  CertRenewer(std::chrono::nanoseconds retry, bool renew, Seams seams = {});
  // Stops the timer and waits for a running check.
  ~CertRenewer();
  CertRenewer(const CertRenewer&) = delete;
  CertRenewer& operator=(const CertRenewer&) = delete;

  // One check as described above; returns the wait until the next one
  // (until the renewal time, or kMaxCheckDelay when that is sooner or
  // renewal is off; `retry` after a failure).
  std::chrono::nanoseconds Check();

  // Runs Check on a timer thread, the first one at once, each next one
  // after the wait the previous one returned.
  void Start();
  // No check starts after Stop returns; a running one finishes.
  void Stop();
  // Whether a scheduled check is running at this moment.
  bool Checking() const;

 private:
  // Logs a failure unless one was logged less than kFailureLogEvery ago.
  void LogFailure(const std::string& line, identity::TimePoint now);

  std::chrono::nanoseconds retry_;
  bool renew_;
  Seams seams_;
  std::optional<identity::TimePoint> last_failure_log_;
  std::optional<identity::TimePoint> last_warning_;
  std::unique_ptr<base::Timer> timer_;  // last: its thread uses the members above
};

}  // namespace trel::sync

#endif  // TREL_SYNC_CERT_RENEWER_H_
