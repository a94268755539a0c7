// Certificate authority services: the interface (issue, renew and revoke
// certificates), its requests and responses, the service options with their
// JSON form, and the process-wide registry of service constructors.
//
// The registry is filled at program start (see crypto/builtins) and is safe
// for concurrent registration and lookup.
#ifndef TREL_CRYPTO_CAS_CAS_H_
#define TREL_CRYPTO_CAS_CAS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "crypto/key/key.h"
#include "crypto/kms/kms.h"
#include "crypto/x509util/x509util.h"
#include "crypto/pem/certificate.h"

namespace trel::crypto::cas {

using Duration = std::chrono::nanoseconds;
using Chain = std::vector<crypto::pem::Certificate>;

// Copies of the certificates (each shares its X509).
Chain CloneChain(const Chain& chain);

// A service type word. Its normal form is the lower-cased text, or "softcas"
// for the empty text.
struct Type {
  std::string value;
  std::string String() const;
};
inline constexpr std::string_view kSoftCAS = "softcas";

struct CertificateIssuer {
  std::string type;         // "type", always written
  std::string provisioner;  // "provisioner"
  std::string certificate;  // "crt"
  std::string key;          // "key"
  std::string password;     // "password"
};

// Returns the issuer chain (issuing certificate first) and its signer; called
// for every issuing operation.
using CertificateSignerFunc = std::function<base::Result<std::pair<Chain, SignerPtr>>()>;

struct Options {
  std::string authority_id;                             // no JSON key
  std::string type;                                     // "type", always written
  std::string certificate_authority;                    // "certificateAuthority"
  std::string certificate_authority_fingerprint;        // "certificateAuthorityFingerprint"
  std::optional<CertificateIssuer> certificate_issuer;  // "certificateIssuer"
  std::string credentials_file;                         // "credentialsFile"
  Chain certificate_chain;                              // no JSON key
  SignerPtr signer;                                     // no JSON key
  CertificateSignerFunc certificate_signer;             // no JSON key
  bool is_creator = false;                              // no JSON key
  bool is_ca_getter = false;                            // no JSON key
  std::shared_ptr<kms::KeyManager> key_manager;         // no JSON key
  std::string project, location, ca_pool, ca_pool_tier, gcs_bucket;  // no JSON key
  std::string config;  // "config": raw JSON text, written as it is

  // Fails with "unsupported cas type <normal form>" when no constructor is
  // registered for the type.
  base::Status Validate() const;
  // Whether the normal forms of this type and `type` are equal.
  bool Is(std::string_view type) const;

  std::string ToJson() const;
  static base::Result<Options> FromJson(const base::Json& value);
};

// Missing options mean type "softcas".
base::Status Validate(const Options* options);
bool Is(const Options* options, std::string_view type);

// A signer that also reports the X.509 signature algorithm it produces.
class SignatureAlgorithmGetter {
 public:
  virtual ~SignatureAlgorithmGetter() = default;
  virtual x509util::SignatureAlgorithm SignatureAlgorithm() const = 0;
};

struct ProvisionerInfo {
  std::string id, type, name;
};

// Templates are owned by the caller and modified by the operations (times,
// serial number, issuer, subject key identifier are filled in).
struct CreateCertificateRequest {
  x509util::Template* tmpl = nullptr;
  std::shared_ptr<const CertificateRequest> csr;
  Duration lifetime{0};
  Duration backdate{0};
  std::string request_id;
  ProvisionerInfo provisioner;
  bool is_ca_server_cert = false;
};

struct CreateCertificateResponse {
  std::optional<crypto::pem::Certificate> certificate;
  Chain certificate_chain;
};

struct RenewCertificateRequest {
  x509util::Template* tmpl = nullptr;
  std::shared_ptr<const CertificateRequest> csr;
  Duration lifetime{0};
  Duration backdate{0};
  std::string token;
  std::string request_id;
};

struct RenewCertificateResponse {
  std::optional<crypto::pem::Certificate> certificate;
  Chain certificate_chain;
};

struct RevokeCertificateRequest {
  std::optional<crypto::pem::Certificate> certificate;
  std::string serial_number;
  std::string reason;
  int reason_code = 0;
  bool passive_only = false;
  std::string request_id;
};

struct RevokeCertificateResponse {
  std::optional<crypto::pem::Certificate> certificate;
  Chain certificate_chain;
};

struct CreateCRLRequest {
  x509util::RevocationListTemplate* revocation_list = nullptr;
};

struct CreateCRLResponse {
  std::string crl;  // DER
};

enum class CertificateAuthorityType : int { kRoot = 1, kIntermediate = 2 };

struct CreateCertificateAuthorityResponse {
  std::string name;
  std::optional<crypto::pem::Certificate> certificate;
  Chain certificate_chain;
  std::string key_name;
  PublicKeyPtr public_key;
  PrivateKeyPtr private_key;
  SignerPtr signer;
};

struct CreateCertificateAuthorityRequest {
  std::string name;
  CertificateAuthorityType type = CertificateAuthorityType::kRoot;
  x509util::Template* tmpl = nullptr;
  Duration lifetime{0};
  Duration backdate{0};
  std::string request_id;
  std::string project;
  std::string location;
  const CreateCertificateAuthorityResponse* parent = nullptr;
  std::optional<kms::CreateKeyRequest> create_key;
};

class CertificateAuthorityService {
 public:
  virtual ~CertificateAuthorityService() = default;
  virtual base::Result<CreateCertificateResponse> CreateCertificate(
      const CreateCertificateRequest& req) = 0;
  virtual base::Result<RenewCertificateResponse> RenewCertificate(
      const RenewCertificateRequest& req) = 0;
  virtual base::Result<RevokeCertificateResponse> RevokeCertificate(
      const RevokeCertificateRequest& req) = 0;
};

struct Context {};

using CertificateAuthorityServiceNewFunc =
    std::function<base::Result<std::unique_ptr<CertificateAuthorityService>>(const Context&,
                                                                             const Options&)>;

// Stores `fn` under the normal form of `type`, replacing an earlier one.
void Register(std::string_view type, CertificateAuthorityServiceNewFunc fn);
// Looks up the normal form of `type` (so "" finds "softcas").
std::optional<CertificateAuthorityServiceNewFunc> LoadCertificateAuthorityServiceNewFunc(
    std::string_view type);

}  // namespace trel::crypto::cas

#endif  // TREL_CRYPTO_CAS_CAS_H_
