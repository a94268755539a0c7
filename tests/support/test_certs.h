// Certificates, keys and temporary directories made on the fly for tests.
//
// A test builds the little PKI it needs instead of reading committed files:
//
//   auto root = trel::testing::TestCert::NewCa("Test Root");
//   auto server = root.Issue({.common_name = "server",
//                             .dns_names = {"localhost"},
//                             .ip_addresses = {"127.0.0.1"}});
//   trel::testing::TempDir dir;
//   server.WriteCertPem(dir.Join("server.crt"));
//   server.WriteKeyPem(dir.Join("server.key"));
//
// Every function aborts the test program (with a message on stderr) when
// OpenSSL or the file system fails: these are test fixtures, not code under
// test. TestCert values are cheap to copy; copies share the underlying X509
// and key, which are never changed after creation.
#ifndef TREL_TESTS_SUPPORT_TEST_CERTS_H_
#define TREL_TESTS_SUPPORT_TEST_CERTS_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace trel::testing {

enum class KeyType {
  kEcP256,   // ECDSA on P-256 (the default: fast to generate)
  kRsa2048,  // RSA 2048 bits
  kEd25519,  // Ed25519
};

// PEM form of a private key.
enum class KeyFormat {
  kPkcs8,        // "PRIVATE KEY"
  kTraditional,  // "RSA PRIVATE KEY" (PKCS #1) or "EC PRIVATE KEY" (SEC 1)
};

struct CertOptions {
  std::string common_name = "test";
  // Subject alternative names, in this order: URIs, DNS names, IP addresses.
  std::vector<std::string> uris;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  // Validity bounds relative to the moment of creation (may be negative).
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24);
  // A CA certificate (basicConstraints CA:TRUE, keyCertSign) can issue
  // others; a leaf carries the serverAuth and clientAuth key purposes.
  bool is_ca = false;
  KeyType key_type = KeyType::kEcP256;
};

class TestCert {
 public:
  // A self-signed certificate with a fresh key.
  static TestCert SelfSigned(const CertOptions& options);
  // A self-signed root CA valid from an hour ago for a day.
  static TestCert NewCa(std::string common_name = "Test Root CA");

  // A certificate with a fresh key, signed by this certificate's key, with
  // this certificate's subject as issuer.
  TestCert Issue(const CertOptions& options) const;
  // As Issue, for the key of `holder` instead of a fresh one (a renewal of
  // `holder`'s certificate); options.key_type is not used.
  TestCert IssueFor(const TestCert& holder, const CertOptions& options) const;

  // Borrowed pointers, valid as long as any copy of this TestCert lives.
  X509* cert() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }

  std::string CertPem() const;  // one "CERTIFICATE" block
  std::string CertDer() const;
  std::string KeyPem(KeyFormat format = KeyFormat::kPkcs8) const;
  // The subject as one line, e.g. "CN = leaf" (OpenSSL's one-line form with
  // XN_FLAG_ONELINE).
  std::string SubjectLine() const;

  // Write the PEM forms to `path` (created 0600 or truncated).
  void WriteCertPem(const std::string& path) const;
  void WriteKeyPem(const std::string& path, KeyFormat format = KeyFormat::kPkcs8) const;

 private:
  TestCert(std::shared_ptr<X509> cert, std::shared_ptr<EVP_PKEY> key)
      : cert_(std::move(cert)), key_(std::move(key)) {}

  std::shared_ptr<X509> cert_;
  std::shared_ptr<EVP_PKEY> key_;
};

// The PEM blocks of several certificates, concatenated in order (e.g. a leaf
// followed by its intermediates).
std::string ChainPem(const std::vector<TestCert>& chain);

// Writes `data` to `path` whole (created 0600 or truncated).
void WriteTestFile(const std::string& path, std::string_view data);

}  // namespace trel::testing

#endif  // TREL_TESTS_SUPPORT_TEST_CERTS_H_
