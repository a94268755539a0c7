/*
 * Turns the notAfter of a bundle's first certificate into a time point.
 */
#include "health/certificate.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>
#include <vector>

namespace trel::health {

base::Result<Time> NotAfter(const pemutil::Certificate& cert) {
  const ASN1_TIME* t = X509_get0_notAfter(cert.get());
  std::tm tm{};
  // ASN1_TIME_to_tm takes null as the current time, so null is rejected first.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    return base::Error("invalid notAfter time in certificate");
  }
  // The fields are in UTC; mktime would read them as local time.
  return Time(std::chrono::seconds(timegm(&tm)));
}

base::Result<Time> CertificateNotAfter(const std::string& path) {
  TREL_ASSIGN_OR_RETURN(const std::vector<pemutil::Certificate> bundle,
                        pemutil::ReadCertificateBundle(path));
  return NotAfter(bundle.front());
}

}  // namespace trel::health
