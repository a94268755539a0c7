// The validity period of the host's identity certificate, the one reader of
// certificate dates, and the error text that names its expiry.
//
// Pure functions over files and the given time; thread-safe.
#ifndef TREL_IDENTITY_VALIDITY_H_
#define TREL_IDENTITY_VALIDITY_H_

#include <openssl/asn1.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "crypto/pem/certificate.h"

namespace trel::identity {

struct Paths;

using TimePoint = std::chrono::system_clock::time_point;

// A certificate date: whole seconds since the epoch in 64 bits, so that any
// date a certificate can carry (years 0000 to 9999) fits. A nanosecond
// TimePoint ends in 2262; compare the two only after flooring the TimePoint
// to seconds (ToCertTime), never by converting a CertTime to a TimePoint.
using CertTime = std::chrono::sys_seconds;
static_assert(sizeof(CertTime::rep) >= sizeof(int64_t));

// `t` floored to whole seconds.
inline CertTime ToCertTime(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

// Reads an ASN.1 UTCTime (years 1950 to 2049) or GeneralizedTime (years
// 0000 to 9999). Error: "unreadable certificate date \"<text>\"" (the date's
// characters, quoted and escaped), or "missing certificate date" for null.
base::Result<CertTime> ReadCertificateTime(const ASN1_TIME* t);

struct Validity {
  CertTime not_before;
  CertTime not_after;
};

// The not-before and not-after times of `cert`. Errors: "invalid notBefore
// time in certificate: <ReadCertificateTime error>", the same for notAfter.
base::Result<Validity> CertificateValidity(const crypto::pem::Certificate& cert);

// The validity of the leaf (first certificate) of the PEM bundle at `path`.
// Errors: crypto::pem::ReadCertificateBundle's, CertificateValidity's.
base::Result<Validity> ReadValidity(const std::string& path);

// The default identity's certificate as a renewal schedule sees it.
struct CertificateInfo {
  Validity validity;    // of the leaf
  std::string host_id;  // its host UUID, "" when it has none
};

// Reads the certificate of the record at paths.identity_file. Errors:
// LoadDefaultIdentity's, "identity has no certificate" (the empty kind),
// crypto::pem::ReadCertificateBundle's, CertificateValidity's.
base::Result<CertificateInfo> ReadDefaultCertificate(const Paths& paths);

// The fraction of a certificate's validity after which it is renewed.
inline constexpr double kRenewFraction = 2.0 / 3.0;
// The largest departure from it, either way, that a host's ID gives: hosts
// issued together do not all renew at the same moment.
inline constexpr double kRenewSpread = 0.03;

// The moment the certificate is due for renewal: not-before plus
// (kRenewFraction + s) of the validity, to the nearest second, where s in
// [-kRenewSpread, kRenewSpread] is derived from `host_id` (0 for an empty
// one), the same on every run.
CertTime RenewalTime(const Validity& validity, std::string_view host_id);

// "2026-12-16T01:23:45Z": RFC 3339 in UTC, whole seconds (a TimePoint is
// floored). Years outside 0000..9999 are written with as many digits as
// they need.
std::string FormatRfc3339(CertTime t);
std::string FormatRfc3339(TimePoint t);

// What a failed request to the registration server is reported as. When the
// certificate of the identity at paths.identity_file has expired at
// `now`, the transport's text says little ("TLS read failed: sslv3 alert
// certificate expired", "write: broken pipe"), so the result is "identity
// certificate expired at <RFC 3339 not-after>" instead; otherwise, and when
// the identity or its certificate cannot be read, `cause` unchanged.
base::Error ExplainRequestFailure(base::Error cause, TimePoint now, const Paths& paths);

}  // namespace trel::identity

#endif  // TREL_IDENTITY_VALIDITY_H_
