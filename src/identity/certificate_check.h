// The checks a host certificate must pass before it is installed (a renewal
// answer) or trusted as the host's own: it holds the host's public key,
// names the host's ID, is valid now and chains to the configured roots.
// Its end is not held against the certificate it replaces: a certificate
// authority that shortens its certificates' lifetime must still be able to
// renew a host (EarlierEndWarning words the warning for that case).
//
// Pure over its arguments; thread-safe as long as the store is not changed
// meanwhile (OpenSSL stores are safe to verify against concurrently).
#ifndef TREL_IDENTITY_CERTIFICATE_CHECK_H_
#define TREL_IDENTITY_CERTIFICATE_CHECK_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "identity/validity.h"
#include "crypto/pem/certificate.h"

namespace trel::identity {

// The allowance for a clock running behind the issuer's, as
// Identity::TLSCertificate gives it.
inline constexpr std::chrono::seconds kNotBeforeAllowance{60};

// What a certificate is held against.
struct CertificateExpectations {
  // The host's private key: the leaf's public key must be its public half.
  // Not owned; required.
  const EVP_PKEY* key = nullptr;
  // The host ID the leaf must name (HostIdOf's form); "" when the host's
  // certificate names none, in which case the leaf must name none either.
  std::string host_id;
  // The trust anchors the chain must reach. Not owned; null: OpenSSL's
  // default locations (the system store).
  X509_STORE* roots = nullptr;
  // The moment of the check.
  CertTime now;
};

// Which check a certificate failed, in the order they are made.
enum class CertificateCheck {
  kPassed,
  kEmpty,        // no certificate at all
  kDates,        // a validity date cannot be read
  kKey,          // another public key
  kHostId,       // another host ID, none, or one that cannot be read
  kNotYetValid,  // not-before later than now plus kNotBeforeAllowance
  kExpired,      // not-after earlier than now
  kChain,        // does not verify up to the roots through the given chain
};

struct CertificateVerdict {
  CertificateCheck failed = CertificateCheck::kPassed;
  // Why, as a clause about the certificate; "" when passed.
  //   kEmpty:       "the answer holds no certificate"
  //   kDates:       "its validity cannot be read: <CertificateValidity error>"
  //   kKey:         "its public key does not match the host's private key"
  //   kHostId:      "it names host ID <id>, not the host's <id>", "it names
  //                 no host ID, not the host's <id>", "it names host ID <id>
  //                 while the host's certificate names none", "its host ID
  //                 cannot be read: <cause>"
  //   kNotYetValid: "it is not valid before <RFC 3339 time>"
  //   kExpired:     "it expired at <RFC 3339 time>"
  //   kChain:       "it does not chain to the configured root: <OpenSSL's
  //                 verification error>"
  std::string reason;

  bool ok() const { return failed == CertificateCheck::kPassed; }
};

// Checks `chain` (leaf first, then the intermediates as given; a
// self-signed root among them is not trusted for being there) against
// `expect`, the checks in the order of CertificateCheck; the first failure
// is returned.
CertificateVerdict CheckCertificate(const std::vector<const crypto::pem::Certificate*>& chain,
                                    const CertificateExpectations& expect);

// The warning for a renewed certificate that ends before the one it
// replaced: "renewed identity certificate ends at <time>, earlier than the
// certificate it replaced (<time>)" (RFC 3339, UTC); "" when it does not
// end earlier.
std::string EarlierEndWarning(CertTime replaced_until, CertTime renewed_until);

// The host ID a leaf certificate names, as the start-up hook reads it
// (crypto::pem::HostUuid, in base::Uuid's text form); "" when it has no URI
// name. Error: crypto::pem::HostUuid's.
base::Result<std::string> HostIdOf(const crypto::pem::Certificate& leaf);

}  // namespace trel::identity

#endif  // TREL_IDENTITY_CERTIFICATE_CHECK_H_
