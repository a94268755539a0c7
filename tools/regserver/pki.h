// The development registration server's certificates, made with the key and
// certificate toolkit: a root CA created by the software certificate
// authority with a key from the software key manager, and leaf certificates
// issued by it.
//
// Thread-safe: no shared state beyond the toolkit's registries, which
// crypto::RegisterBuiltins must have filled.
#ifndef TREL_TOOLS_REGSERVER_PKI_H_
#define TREL_TOOLS_REGSERVER_PKI_H_

#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/cas/softcas/softcas.h"
#include "crypto/key/key.h"
#include "crypto/kms/kms.h"
#include "crypto/pem/certificate.h"

namespace trel::regserver {

// The key types `init` offers: "ec-p256" (the default), "ec-p384",
// "ec-p521", "rsa-2048", "rsa-3072", "ed25519".
struct KeySpec {
  crypto::kms::SignatureAlgorithm algorithm = crypto::kms::SignatureAlgorithm::kECDSAWithSHA256;
  int bits = 0;
};
base::Result<KeySpec> ParseKeyType(std::string_view name);
// The names ParseKeyType accepts, in the order above.
const std::vector<std::string>& KeyTypeNames();

// What a generated certificate says. Validity starts `backdate` in the past
// so that small clock differences between processes do not matter.
inline constexpr std::chrono::hours kBackdate{1};
inline constexpr std::chrono::hours kDefaultLifetime{24 * 3650};

struct CertProfile {
  std::string common_name;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::vector<std::string> uris;
  // Extended key usage: "serverAuth", "clientAuth", or empty for none.
  std::string ext_key_usage;
  std::chrono::nanoseconds lifetime = kDefaultLifetime;
  std::chrono::nanoseconds backdate = kBackdate;
};

// The backdate of a host certificate of `lifetime`: a tenth of it, at most
// kBackdate, so that two thirds of a short certificate's validity still lie
// ahead of its issue. A certificate's whole span (backdate plus lifetime)
// gives the backdate back with SpanBackdate, so a renewal keeps both.
std::chrono::nanoseconds HostBackdate(std::chrono::nanoseconds lifetime);
std::chrono::nanoseconds SpanBackdate(std::chrono::nanoseconds span);

// A certificate with its private key.
struct Issued {
  crypto::pem::Certificate cert;
  crypto::PrivateKeyPtr key;
};

// An authority able to issue: its certificate and signer.
struct Authority {
  crypto::pem::Certificate cert;
  crypto::SignerPtr signer;
  crypto::PrivateKeyPtr key;
  // A service issuing with this authority.
  std::unique_ptr<crypto::cas::softcas::SoftCAS> cas;
};

// A self-signed root CA (keyCertSign, cRLSign) named `common_name`.
base::Result<Authority> NewRootCa(const std::string& common_name, const KeySpec& key);

// The authority of a certificate file and its PEM private key file.
base::Result<Authority> LoadAuthority(const std::string& cert_path, const std::string& key_path);

// A leaf for `profile` with a new key, issued by `ca`.
base::Result<Issued> IssueLeaf(const Authority& ca, const CertProfile& profile, const KeySpec& key);

// PEM texts: "CERTIFICATE" and unencrypted PKCS #8 "PRIVATE KEY".
std::string CertToPem(const crypto::pem::Certificate& cert);
base::Result<std::string> KeyToPem(const crypto::PrivateKey& key);

// The subject of a certificate in RFC 2253 form, e.g. "CN=localhost".
std::string SubjectText(const X509* cert);

}  // namespace trel::regserver

#endif  // TREL_TOOLS_REGSERVER_PKI_H_
