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
// A renewal whose certificate is again past its renewal time (a server
// that issues short or backdated certificates) is not repeated at once: the
// next one waits one retry delay, then twice the previous wait, up to
// kMaxCheckDelay (or the retry delay when that is longer). Such an episode
// logs once: "identity certificate renewed, valid until <time>, but already
// due for renewal at <time>: renewing again in <wait>, then less and less
// often, up to once every <longest wait>"; its later renewals log nothing
// unless they fail. A renewal that is not due at once ends the episode.
//
// The rate limits of the log run on the monotonic clock: a wall clock
// stepped back would otherwise silence them.
//
// Thread-safety: Check runs on the caller's thread before Start, on the
// timer's thread afterwards; Start and Stop from one controlling thread.
#ifndef TREL_IDENTITY_CERT_RENEWER_H_
#define TREL_IDENTITY_CERT_RENEWER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/logger.h"
#include "base/result.h"
#include "base/timer.h"
#include "identity/identity.h"
#include "identity/validity.h"

namespace trel::base {
class TempFiles;
}  // namespace trel::base

namespace trel::identity {

inline constexpr std::chrono::hours kWarnBefore{14 * 24};
inline constexpr std::chrono::hours kWarnEvery{24};
inline constexpr std::chrono::hours kFailureLogEvery{1};
// The longest wait between checks, so that a suspended machine or a changed
// clock delays a renewal by an hour at most.
inline constexpr std::chrono::hours kMaxCheckDelay{1};

class CertRenewer {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;

  // The outside world: the clocks, the certificate reader, the renewal and
  // the log. Empty members take the real ones (the system clock, the steady
  // clock, identity::ReadDefaultCertificate, identity::RenewDefaultIdentity
  // with the `temps` given to the constructor, the standard logger); the
  // real reader and renewal use the files of `identity`.
  struct Seams {
    std::function<identity::TimePoint()> now;
    std::function<Monotonic()> monotonic;
    std::function<base::Result<identity::CertificateInfo>()> read;
    std::function<base::Result<identity::Validity>(identity::TimePoint)> renew;
    // Levels: a failed renewal and an expired certificate are errors; a
    // certificate about to expire, a renewal due again at once and a
    // renewed certificate that ends earlier than the one it replaced
    // (identity::EarlierEndWarning) are warnings; a renewal is information.
    base::LogFunc log;
    identity::Paths identity;
  };

  // `retry` is the wait after a failed check (the sync period: a failure is
  // retried about when the next sync runs); at least one second is waited.
  // With `renew` false the checks only warn. `temps`, when given, records
  // the temporary files of the real renewal while they exist (not owned;
  // must outlive the renewer).
  CertRenewer(std::chrono::nanoseconds retry, bool renew, Seams seams = {},
              base::TempFiles* temps = nullptr);
  // Stops the timer and waits for a running check.
  ~CertRenewer();
  CertRenewer(const CertRenewer&) = delete;
  CertRenewer& operator=(const CertRenewer&) = delete;

  // One check as described above; returns the wait until the next one
  // (until the renewal time, or kMaxCheckDelay when that is sooner or
  // renewal is off; `retry` after a failure; the back-off wait after a
  // renewal that is already due).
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
  void LogFailure(const std::string& line, Monotonic now);
  // The renewal of Check once the renewal time has come.
  // `replaced` is the validity of the certificate being renewed.
  std::chrono::nanoseconds Renew(identity::TimePoint now, Monotonic mono,
                                 const std::string& host_id, const identity::Validity& replaced);

  std::chrono::nanoseconds retry_;
  bool renew_;
  Seams seams_;
  std::optional<Monotonic> last_failure_log_;
  std::optional<Monotonic> last_warning_;
  // The back-off after renewals that were already due: the last wait given
  // (zero outside such an episode) and the moment before which no renewal
  // is tried.
  std::chrono::nanoseconds backoff_{0};
  std::optional<Monotonic> renew_not_before_;
  std::unique_ptr<base::Timer> timer_;  // last: its thread uses the members above
};

}  // namespace trel::identity

#endif  // TREL_IDENTITY_CERT_RENEWER_H_
