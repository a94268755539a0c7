#include "identity/validity.h"

#include <openssl/asn1.h>

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "base/time_text.h"
#include "identity/identity.h"

namespace trel::identity {
namespace {

TimePoint ReadTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return TimePoint{};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

Validity CertificateValidity(const pemutil::Certificate& cert) {
  return Validity{ReadTime(X509_get0_notBefore(cert.get())),
                  ReadTime(X509_get0_notAfter(cert.get()))};
}

base::Result<Validity> ReadValidity(const std::string& path) {
  TREL_ASSIGN_OR_RETURN(const std::vector<pemutil::Certificate> certs,
                        pemutil::ReadCertificateBundle(path));
  return CertificateValidity(certs.front());
}

base::Result<CertificateInfo> ReadDefaultCertificate() {
  TREL_ASSIGN_OR_RETURN(const Identity id, LoadDefaultIdentity());
  if (id.certificate.empty()) return base::Error("identity has no certificate");
  TREL_ASSIGN_OR_RETURN(const std::vector<pemutil::Certificate> certs,
                        pemutil::ReadCertificateBundle(id.certificate));
  CertificateInfo info{CertificateValidity(certs.front()), ""};
  if (auto uuid = pemutil::HostUuid(certs); uuid.ok() && *uuid) info.host_id = (*uuid)->ToString();
  return info;
}

TimePoint RenewalTime(const Validity& validity, std::string_view host_id) {
  double spread = 0;
  if (!host_id.empty()) {
    // FNV-1a: stable across runs and builds, unlike std::hash.
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : host_id) h = (h ^ c) * 1099511628211ull;
    spread = (static_cast<double>(h % 20001) / 10000.0 - 1.0) * kRenewSpread;
  }
  const auto span = validity.not_after - validity.not_before;
  const auto into = std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::duration<double, TimePoint::period>(span.count() * (kRenewFraction + spread)));
  return validity.not_before + into;
}

std::string FormatRfc3339(TimePoint t) { return base::FormatTime(t, base::TimeLayout::kRfc3339); }

base::Error ExplainRequestFailure(base::Error cause, TimePoint now) {
  auto id = LoadDefaultIdentity();
  if (!id.ok() || id->certificate.empty()) return cause;
  auto validity = ReadValidity(id->certificate);
  if (!validity.ok() || validity->not_after >= now) return cause;
  return base::Error("identity certificate expired at " + FormatRfc3339(validity->not_after));
}

}  // namespace trel::identity
