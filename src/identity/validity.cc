#include "identity/validity.h"

#include <openssl/asn1.h>

#include <cmath>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "base/quote.h"
#include "identity/identity.h"

namespace trel::identity {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The civil date and time of `tm` as seconds since the epoch, by the
// calendar rather than timegm: no time_t range or time zone is involved.
CertTime FromTm(const struct tm& tm) {
  const std::chrono::year_month_day date{std::chrono::year{tm.tm_year + 1900},
                                         std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                         std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  return CertTime{std::chrono::sys_days{date}.time_since_epoch()} + hours{tm.tm_hour} +
         minutes{tm.tm_min} + seconds{tm.tm_sec};
}

}  // namespace

base::Result<CertTime> ReadCertificateTime(const ASN1_TIME* t) {
  // ASN1_TIME_to_tm reads the current time for null: never what is meant.
  if (t == nullptr) return base::Error("missing certificate date");
  struct tm tm {};
  auto unreadable = [t] {
    const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                                static_cast<size_t>(std::max(ASN1_STRING_length(t), 0)));
    return base::Error("unreadable certificate date " + base::Quote(text));
  };
  if (ASN1_TIME_to_tm(t, &tm) != 1) return unreadable();
  // OpenSSL checks the fields' ranges; the calendar check is a second line
  // against a day that does not exist in its month.
  const std::chrono::year_month_day date{std::chrono::year{tm.tm_year + 1900},
                                         std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                         std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  if (!date.ok() || tm.tm_year + 1900 > 9999 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return unreadable();
  }
  return FromTm(tm);
}

base::Result<Validity> CertificateValidity(const crypto::pem::Certificate& cert) {
  TREL_ASSIGN_OR_RETURN_WRAP(const CertTime not_before,
                             ReadCertificateTime(X509_get0_notBefore(cert.get())),
                             "invalid notBefore time in certificate");
  TREL_ASSIGN_OR_RETURN_WRAP(const CertTime not_after,
                             ReadCertificateTime(X509_get0_notAfter(cert.get())),
                             "invalid notAfter time in certificate");
  return Validity{not_before, not_after};
}

base::Result<Validity> ReadValidity(const std::string& path) {
  TREL_ASSIGN_OR_RETURN(const std::vector<crypto::pem::Certificate> certs,
                        crypto::pem::ReadCertificateBundle(path));
  return CertificateValidity(certs.front());
}

base::Result<CertificateInfo> ReadDefaultCertificate(const Paths& paths) {
  TREL_ASSIGN_OR_RETURN(const Identity id, LoadDefaultIdentity(paths));
  if (id.certificate.empty()) return base::Error("identity has no certificate");
  TREL_ASSIGN_OR_RETURN(const std::vector<crypto::pem::Certificate> certs,
                        crypto::pem::ReadCertificateBundle(id.certificate));
  TREL_ASSIGN_OR_RETURN(const Validity validity, CertificateValidity(certs.front()));
  CertificateInfo info{validity, ""};
  if (auto uuid = crypto::pem::HostUuid(certs); uuid.ok() && *uuid)
    info.host_id = (*uuid)->ToString();
  return info;
}

CertTime RenewalTime(const Validity& validity, std::string_view host_id) {
  double spread = 0;
  if (!host_id.empty()) {
    // FNV-1a: stable across runs and builds, unlike std::hash.
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : host_id) h = (h ^ c) * 1099511628211ull;
    spread = (static_cast<double>(h % 20001) / 10000.0 - 1.0) * kRenewSpread;
  }
  // A span of at most 10,000 years in seconds is far inside a double's
  // exact integers; the product is rounded to the nearest second so that
  // two thirds of 300 hours is 200 hours, not a second less.
  const double span = static_cast<double>((validity.not_after - validity.not_before).count());
  const auto into = seconds{static_cast<int64_t>(std::llround(span * (kRenewFraction + spread)))};
  return validity.not_before + into;
}

std::string FormatRfc3339(CertTime t) {
  const auto day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<seconds> time{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::string FormatRfc3339(TimePoint t) { return FormatRfc3339(ToCertTime(t)); }

base::Error ExplainRequestFailure(base::Error cause, TimePoint now, const Paths& paths) {
  auto id = LoadDefaultIdentity(paths);
  if (!id.ok() || id->certificate.empty()) return cause;
  auto validity = ReadValidity(id->certificate);
  if (!validity.ok() || validity->not_after >= ToCertTime(now)) return cause;
  return base::Error("identity certificate expired at " + FormatRfc3339(validity->not_after));
}

}  // namespace trel::identity
