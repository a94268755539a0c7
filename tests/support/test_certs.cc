#include "support/test_certs.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace trel::testing {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test_certs: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Die(what);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::shared_ptr<X509> ShareX509(X509* x) { return std::shared_ptr<X509>(x, X509_free); }
std::shared_ptr<EVP_PKEY> ShareKey(EVP_PKEY* k) {
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

std::shared_ptr<EVP_PKEY> NewKey(KeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case KeyType::kEcP256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyType::kRsa2048:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      break;
    case KeyType::kEd25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  Check(key != nullptr, "key generation");
  return ShareKey(key);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  Check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

std::string SanValue(const CertOptions& o) {
  std::string out;
  auto add = [&out](const char* kind, const std::string& v) {
    if (!out.empty()) out += ",";
    out += kind;
    out += ":";
    out += v;
  };
  for (const auto& v : o.uris) add("URI", v);
  for (const auto& v : o.dns_names) add("DNS", v);
  for (const auto& v : o.ip_addresses) add("IP", v);
  return out;
}

// Builds and signs a certificate for `key`; a null `issuer` means
// self-signed.
std::shared_ptr<X509> Build(const CertOptions& o, EVP_PKEY* key, X509* issuer,
                            EVP_PKEY* issuer_key) {
  std::shared_ptr<X509> cert = ShareX509(X509_new());
  Check(cert != nullptr, "X509_new");
  X509* x = cert.get();
  Check(X509_set_version(x, X509_VERSION_3) == 1, "X509_set_version");

  unsigned char serial[15];
  Check(RAND_bytes(serial, sizeof(serial)) == 1, "RAND_bytes");
  serial[0] &= 0x7f;  // positive
  serial[0] |= 0x01;  // and non-zero
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  Check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr,
        "serial");
  BN_free(bn);

  time_t now = std::time(nullptr);
  Check(X509_time_adj_ex(X509_getm_notBefore(x), 0, static_cast<long>(o.not_before.count()),
                         &now) != nullptr,
        "notBefore");
  Check(X509_time_adj_ex(X509_getm_notAfter(x), 0, static_cast<long>(o.not_after.count()),
                         &now) != nullptr,
        "notAfter");

  X509_NAME* name = X509_get_subject_name(x);
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(o.common_name.c_str()),
                                   -1, -1, 0) == 1,
        "subject");
  Check(X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
  Check(X509_set_pubkey(x, key) == 1, "X509_set_pubkey");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  AddExtension(x, &ctx, NID_subject_key_identifier, "hash");
  AddExtension(x, &ctx, NID_authority_key_identifier, "keyid:always");
  if (o.is_ca) {
    AddExtension(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExtension(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(x, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(x, &ctx, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  std::string san = SanValue(o);
  if (!san.empty()) AddExtension(x, &ctx, NID_subject_alt_name, san);

  EVP_PKEY* signer = issuer_key ? issuer_key : key;
  // Ed25519 signs the message itself: no digest.
  const EVP_MD* md = EVP_PKEY_get_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  Check(X509_sign(x, signer, md) > 0, "X509_sign");
  return cert;
}

}  // namespace

TestCert TestCert::SelfSigned(const CertOptions& options) {
  auto key = NewKey(options.key_type);
  auto cert = Build(options, key.get(), nullptr, nullptr);
  return TestCert(std::move(cert), std::move(key));
}

TestCert TestCert::NewCa(std::string common_name) {
  CertOptions o;
  o.common_name = std::move(common_name);
  o.is_ca = true;
  return SelfSigned(o);
}

TestCert TestCert::Issue(const CertOptions& options) const {
  auto key = NewKey(options.key_type);
  auto cert = Build(options, key.get(), cert_.get(), key_.get());
  return TestCert(std::move(cert), std::move(key));
}

std::string TestCert::CertPem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(bio && PEM_write_bio_X509(bio.get(), cert_.get()) == 1, "PEM_write_bio_X509");
  return BioText(bio.get());
}

std::string TestCert::CertDer() const {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert_.get(), &der);
  Check(n > 0, "i2d_X509");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string TestCert::KeyPem(KeyFormat format) const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(bio != nullptr, "BIO_new");
  int ok = format == KeyFormat::kPkcs8
               ? PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                          nullptr)
               : PEM_write_bio_PrivateKey_traditional(bio.get(), key_.get(), nullptr, nullptr,
                                                      0, nullptr, nullptr);
  Check(ok == 1, "PEM_write_bio_PrivateKey");
  return BioText(bio.get());
}

std::string TestCert::SubjectLine() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(bio && X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert_.get()), 0,
                                  XN_FLAG_ONELINE) >= 0,
        "X509_NAME_print_ex");
  return BioText(bio.get());
}

void TestCert::WriteCertPem(const std::string& path) const { WriteTestFile(path, CertPem()); }

void TestCert::WriteKeyPem(const std::string& path, KeyFormat format) const {
  WriteTestFile(path, KeyPem(format));
}

std::string ChainPem(const std::vector<TestCert>& chain) {
  std::string out;
  for (const auto& c : chain) out += c.CertPem();
  return out;
}

void WriteTestFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      std::perror(path.c_str());
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace trel::testing
