// Building and signing X.509 certificates and revocation lists (RFC 5280)
// from templates, with OpenSSL.
//
// A template is a plain value describing what the certificate says; the
// functions here fill in what the template leaves out (a random serial
// number, the subject key identifier) and sign. Thread-safe: no shared state
// beyond OpenSSL's own.
#ifndef TREL_CRYPTO_X509UTIL_X509UTIL_H_
#define TREL_CRYPTO_X509UTIL_X509UTIL_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "crypto/key/key.h"
#include "crypto/pem/certificate.h"

namespace trel::crypto::x509util {

using Time = std::chrono::system_clock::time_point;

// X.509 signature algorithms. kUnknown leaves the choice to the signing key:
// SHA-256 with PKCS #1 v1.5 for RSA, ECDSA with SHA-256/384/512 by curve
// size, pure Ed25519.
enum class SignatureAlgorithm {
  kUnknown,
  kSHA256WithRSA,
  kSHA384WithRSA,
  kSHA512WithRSA,
  kSHA256WithRSAPSS,
  kSHA384WithRSAPSS,
  kSHA512WithRSAPSS,
  kECDSAWithSHA256,
  kECDSAWithSHA384,
  kECDSAWithSHA512,
  kPureEd25519,
};

// The algorithm a certificate is signed with (kUnknown for others).
SignatureAlgorithm SignatureAlgorithmOf(const X509* cert);

// Key usage bits, as OpenSSL numbers them (KU_DIGITAL_SIGNATURE, ...).
using KeyUsage = unsigned;

// One attribute of a distinguished name, e.g. {"CN", "localhost"}, {"O", "x"}.
using Name = std::vector<std::pair<std::string, std::string>>;

struct Template {
  // Big-endian magnitude of the serial number; empty: none (one is drawn).
  std::string serial_number;
  Name subject;
  // Set from the issuing certificate when signing.
  Name issuer;
  Time not_before{};  // the epoch means "not set"
  Time not_after{};
  bool is_ca = false;
  // The basic constraints extension is written when true (CA:TRUE/FALSE,
  // critical).
  bool basic_constraints_valid = false;
  int max_path_len = -1;   // -1: none
  KeyUsage key_usage = 0;  // 0: no key usage extension
  // Extended key usage by OpenSSL short name: "serverAuth", "clientAuth".
  std::vector<std::string> ext_key_usage;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::vector<std::string> uris;
  std::vector<std::string> email_addresses;
  // Absent: derived from the public key. Present and empty: no extension.
  std::optional<std::string> subject_key_id;
  SignatureAlgorithm signature_algorithm = SignatureAlgorithm::kUnknown;
  // The key the certificate is for (read by certificate services; the
  // signing functions below take the key as an argument).
  PublicKeyPtr public_key;

  // A template that says what `cert` says (subject, validity, constraints,
  // usages, names, signature algorithm, public key), for issuing its
  // successor: no serial number and no subject key identifier, so that both
  // are made anew.
  static base::Result<Template> FromCertificate(const X509* cert);
};

// Signs a certificate for `public_key` as described by `*tmpl`, issued by
// `parent` (nullptr: self-signed, the template being its own parent) and
// signed with `signer` (a private key matching the parent's public key).
// Modifies the template: a missing serial number becomes a uniformly random
// integer in [0, 2^128) and a missing subject key identifier the SHA-1 of the
// public key's bits; the issuer becomes the parent's subject. Errors: "error
// generating serial number: ...", "error marshaling public key: ...", "error
// creating certificate: ...", "error parsing certificate: ...".
base::Result<crypto::pem::Certificate> CreateCertificate(Template* tmpl,
                                                         const crypto::pem::Certificate* parent,
                                                         EVP_PKEY* public_key, EVP_PKEY* signer);

// An entry of a revocation list.
struct RevokedCertificate {
  std::string serial_number;  // big-endian magnitude
  Time revocation_time{};
  int reason_code = -1;  // -1: no reason extension
};

struct RevocationListTemplate {
  std::string number;  // CRL number, big-endian magnitude; required
  Time this_update{};
  Time next_update{};
  std::vector<RevokedCertificate> revoked;
  SignatureAlgorithm signature_algorithm = SignatureAlgorithm::kUnknown;
};

// A signed X.509 v2 revocation list, DER. Errors: "x509: template contains
// nil Number field", "x509: issuer must have the crl signing key usage bit
// set", "error creating revocation list: ...".
base::Result<std::string> CreateRevocationList(const RevocationListTemplate& tmpl,
                                               const crypto::pem::Certificate& issuer,
                                               EVP_PKEY* signer);

// The SHA-1 of the subject public key bits of `key` (RFC 5280 4.2.1.2,
// method 1).
base::Result<std::string> SubjectKeyId(EVP_PKEY* key);

}  // namespace trel::crypto::x509util

#endif  // TREL_CRYPTO_X509UTIL_X509UTIL_H_
