// Parsed X.509 certificates and the certificate bundle reader.
#ifndef TREL_CRYPTO_PEM_CERTIFICATE_H_
#define TREL_CRYPTO_PEM_CERTIFICATE_H_

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/uuid.h"
#include "ossl/handles.h"

namespace trel::crypto::pem {

// One parsed certificate; owns its X509. Copies share nothing: Clone() ups
// the reference count.
class Certificate {
 public:
  explicit Certificate(ossl::X509Ptr x509) : x509_(std::move(x509)) {}

  X509* get() const { return x509_.get(); }
  Certificate Clone() const;

  // The URI subject alternative names, in certificate order.
  std::vector<std::string> UriNames() const;
  // The DER encoding.
  std::string Der() const;

 private:
  ossl::X509Ptr x509_;
};

// Parses one DER certificate. Error: the parser's message.
base::Result<Certificate> ParseDerCertificate(std::string_view der);

// Every certificate of the PEM "CERTIFICATE" blocks of `data` that carry no
// headers and parse, in order; other blocks and unparsable certificates are
// skipped (the way a root pool is filled).
std::vector<Certificate> CertificatesFromPem(std::string_view data);

// How a bundle's content is judged to be PEM.
enum class PemDetection {
  kContains,  // "-----BEGIN " anywhere in the content (the tool)
  kPrefix,    // the content starts with "-----BEGIN " (the daemon)
};

// Parses a bundle's content read from `path` (used in messages): PEM
// "CERTIFICATE" blocks in file order, or one DER certificate. Errors:
// "error parsing <path>: <parser's error>", "error decoding PEM: file '<path>'
// is not a certificate bundle", "error decoding PEM: file '<path>' contains
// unexpected data". On success the list holds at least one certificate.
base::Result<std::vector<Certificate>> ParseCertificateBundle(std::string_view data,
                                                              const std::string& path,
                                                              PemDetection detection);

// Reads and parses the bundle at `path` with PemDetection::kContains. A read
// failure is "error reading <path>: <errno text>".
base::Result<std::vector<Certificate>> ReadCertificateBundle(const std::string& path);

// The host ID a certificate bundle carries: the first URI name of its first
// certificate, parsed as a UUID. nullopt when the bundle is empty or that
// certificate has no URI name. Errors: those of base::Uuid::Parse.
base::Result<std::optional<base::Uuid>> HostUuid(const std::vector<Certificate>& bundle);

// Reads the whole regular file of at most base::kPemFileLimit bytes; failure:
// "error reading <path>: <cause>" where the cause is the operating system's
// error alone, without the operation and path it would otherwise repeat, or
// "not a regular file" / "file is larger than the 16 MiB limit".
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace trel::crypto::pem

#endif  // TREL_CRYPTO_PEM_CERTIFICATE_H_
