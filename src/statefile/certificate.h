// The expiry of the host's identity certificate, as monitoring reports it.
#ifndef TREL_STATEFILE_CERTIFICATE_H_
#define TREL_STATEFILE_CERTIFICATE_H_

#include <string>

#include "base/result.h"
#include "statefile/state.h"
#include "crypto/pem/certificate.h"

namespace trel::statefile {

// The certificate's notAfter, read by identity::ReadCertificateTime (whole
// seconds, years up to 9999). Error: "invalid notAfter time in certificate:
// <ReadCertificateTime error>".
base::Result<Time> NotAfter(const crypto::pem::Certificate& cert);

// The notAfter of the first certificate of the bundle at `path` (the host
// certificate; intermediates follow it). Errors: those of
// crypto::pem::ReadCertificateBundle and NotAfter.
base::Result<Time> CertificateNotAfter(const std::string& path);

}  // namespace trel::statefile

#endif  // TREL_STATEFILE_CERTIFICATE_H_
