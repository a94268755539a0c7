// The validity period of the host's identity certificate, and the error
// text that names its expiry.
//
// Pure functions over files and the given time; thread-safe.
#ifndef TREL_IDENTITY_VALIDITY_H_
#define TREL_IDENTITY_VALIDITY_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "pemutil/certificate.h"

namespace trel::identity {

using TimePoint = std::chrono::system_clock::time_point;

struct Validity {
  TimePoint not_before;
  TimePoint not_after;
};

// The not-before and not-after times of `cert`.
Validity CertificateValidity(const pemutil::Certificate& cert);

// The validity of the leaf (first certificate) of the PEM bundle at `path`.
// Errors: pemutil::ReadCertificateBundle's.
base::Result<Validity> ReadValidity(const std::string& path);

// The default identity's certificate as a renewal schedule sees it.
struct CertificateInfo {
  Validity validity;    // of the leaf
  std::string host_id;  // its host UUID, "" when it has none
};

// Reads the certificate of LoadDefaultIdentity's record. Errors:
// LoadDefaultIdentity's, "identity has no certificate" (the empty kind),
// pemutil::ReadCertificateBundle's.
base::Result<CertificateInfo> ReadDefaultCertificate();

// The fraction of a certificate's validity after which it is renewed.
inline constexpr double kRenewFraction = 2.0 / 3.0;
// The largest departure from it, either way, that a host's ID gives: hosts
// issued together do not all renew at the same moment.
inline constexpr double kRenewSpread = 0.03;

// The moment the certificate is due for renewal: not-before plus
// (kRenewFraction + s) of the validity, where s in [-kRenewSpread,
// kRenewSpread] is derived from `host_id` (0 for an empty one), the same on
// every run.
TimePoint RenewalTime(const Validity& validity, std::string_view host_id);

// "2026-12-16T01:23:45Z": RFC 3339 in UTC, whole seconds.
std::string FormatRfc3339(TimePoint t);

// What a failed request to the registration server is reported as. When the
// certificate of the default identity (LoadDefaultIdentity) has expired at
// `now`, the transport's text says little ("TLS read failed: sslv3 alert
// certificate expired", "write: broken pipe"), so the result is "identity
// certificate expired at <RFC 3339 not-after>" instead; otherwise, and when
// the identity or its certificate cannot be read, `cause` unchanged.
base::Error ExplainRequestFailure(base::Error cause, TimePoint now);

}  // namespace trel::identity

#endif  // TREL_IDENTITY_VALIDITY_H_
