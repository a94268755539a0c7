#include "statefile/certificate.h"

#include <openssl/x509.h>

#include <vector>

#include "identity/validity.h"

namespace trel::statefile {

base::Result<Time> NotAfter(const crypto::pem::Certificate& cert) {
  // The one reader of certificate dates, which the renewal schedule uses too.
  TREL_ASSIGN_OR_RETURN_WRAP(const Time t,
                             identity::ReadCertificateTime(X509_get0_notAfter(cert.get())),
                             "invalid notAfter time in certificate");
  return t;
}

base::Result<Time> CertificateNotAfter(const std::string& path) {
  TREL_ASSIGN_OR_RETURN(const std::vector<crypto::pem::Certificate> bundle,
                        crypto::pem::ReadCertificateBundle(path));
  return NotAfter(bundle.front());
}

}  // namespace trel::statefile
