// Key and certificate generation for the development registration server:
// ECDSA P-256 keys, a self-signed root CA, and leaf certificates signed by it.
//
// Every function returns owned OpenSSL objects (unique_ptr with the matching
// free function) or an Error carrying OpenSSL's error queue text. Thread-safe:
// no shared state beyond OpenSSL's own.
#ifndef TREL_TOOLS_REGSERVER_CERTGEN_H_
#define TREL_TOOLS_REGSERVER_CERTGEN_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace trel::regserver {

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509CertDeleter {
  void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;
using CertPtr = std::unique_ptr<X509, X509CertDeleter>;

// A certificate with its private key.
struct KeyPair {
  CertPtr cert;
  KeyPtr key;
};

// What a generated certificate says. Validity starts one hour in the past so
// that small clock differences between processes do not matter.
struct CertProfile {
  std::string common_name;
  // Subject alternative names in the text form of OpenSSL's configuration,
  // e.g. "DNS:localhost", "IP:127.0.0.1", "URI:urn:uuid:...". The order is kept.
  std::vector<std::string> alt_names;
  bool is_ca = false;
  // Extended key usage: "serverAuth", "clientAuth", or empty for none.
  std::string ext_key_usage;
  long valid_days = 3650;
};

// A fresh ECDSA key on the P-256 curve.
base::Result<KeyPtr> GenerateKey();

// A self-signed certificate for `profile` with a new key.
base::Result<KeyPair> SelfSigned(const CertProfile& profile);

// A certificate for `profile` with a new key, signed by `issuer`.
base::Result<KeyPair> Issue(const CertProfile& profile, const KeyPair& issuer);

// PEM texts: "CERTIFICATE" and unencrypted PKCS #8 "PRIVATE KEY".
base::Result<std::string> CertToPem(X509* cert);
base::Result<std::string> KeyToPem(EVP_PKEY* key);

// The subject of a certificate in RFC 2253 form, e.g. "CN=localhost".
std::string SubjectText(const X509* cert);

}  // namespace trel::regserver

#endif  // TREL_TOOLS_REGSERVER_CERTGEN_H_
