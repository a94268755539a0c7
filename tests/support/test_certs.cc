/*
 * Generates keys and X.509 certificates in memory for tests and turns them into PEM, DER or files.
 * The public makers take a key from NewKey or from a holder and pass it to Build, which fills a
 * template, has the software CA sign it and returns the X509 that goes into a TestCert. OpenSSL
 * objects are shared by reference count, so a reference is added before one is handed to a further
 * owner. Checked failures abort the process, so callers have no error path.
 */
#include "support/test_certs.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "crypto/cas/softcas/softcas.h"
#include "crypto/keyutil/keyutil.h"
#include "ossl/handles.h"

namespace trel::testing {
namespace {

// Dumps OpenSSL's error queue before aborting, since `what` names only the step that failed, not
// its cause.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test_certs: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Die(what);
}

using ossl::BioPtr;

std::shared_ptr<X509> ShareX509(X509* x) { return std::shared_ptr<X509>(x, X509_free); }
std::shared_ptr<EVP_PKEY> ShareKey(EVP_PKEY* k) {
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

std::shared_ptr<EVP_PKEY> NewKey(KeyType type) {
  // Starts as an error, so a KeyType that no case handles fails the check below instead of passing
  // for a key.
  base::Result<crypto::keyutil::KeyPair> pair = base::Error("unset");
  switch (type) {
    case KeyType::kEcP256: pair = crypto::keyutil::GenerateKeyPair("EC", "P-256", 0); break;
    case KeyType::kRsa2048: pair = crypto::keyutil::GenerateKeyPair("RSA", "", 2048); break;
    case KeyType::kEd25519: pair = crypto::keyutil::GenerateKeyPair("OKP", "Ed25519", 0); break;
  }
  Check(pair.ok() && pair->private_key->evp() != nullptr, "key generation");
  EVP_PKEY* key = pair->private_key->evp();
  // Gives the returned shared_ptr a reference of its own, apart from the one the key pair holds.
  Check(EVP_PKEY_up_ref(key) == 1, "EVP_PKEY_up_ref");
  return ShareKey(key);
}

// Copies by length because a memory BIO's data has no terminating zero, and returns a string
// because the bytes belong to the BIO, which the caller soon frees.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The toolkit's view of a key held here (one more reference to it).
std::shared_ptr<const crypto::EvpPrivateKey> AsPrivateKey(EVP_PKEY* key) {
  Check(EVP_PKEY_up_ref(key) == 1, "EVP_PKEY_up_ref");
  auto k = crypto::EvpPrivateKey::Adopt(key);
  Check(k.ok(), "EvpPrivateKey::Adopt");
  return *k;
}

crypto::pem::Certificate AsCertificate(X509* cert) {
  Check(X509_up_ref(cert) == 1, "X509_up_ref");
  return crypto::pem::Certificate(ossl::X509Ptr(cert));
}

// Builds and signs a certificate for `key` through the toolkit's
// certificate authority; a null `issuer` means self-signed.
std::shared_ptr<X509> Build(const CertOptions& o, EVP_PKEY* key, X509* issuer,
                            EVP_PKEY* issuer_key) {
  // Both validity bounds come from this one clock reading. With the default options they run from
  // an hour ago to 24 hours ahead, 25 hours in all.
  const auto now = std::chrono::system_clock::now();
  crypto::x509util::Template t;
  t.subject = {{"CN", o.common_name}};
  t.not_before = std::chrono::time_point_cast<crypto::x509util::Time::duration>(now + o.not_before);
  t.not_after = std::chrono::time_point_cast<crypto::x509util::Time::duration>(now + o.not_after);
  t.basic_constraints_valid = true;
  t.is_ca = o.is_ca;
  if (o.is_ca) {
    t.key_usage = KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_DIGITAL_SIGNATURE;
  } else {
    t.key_usage = KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT;
    t.ext_key_usage = {"serverAuth", "clientAuth"};
  }
  t.uris = o.uris;
  t.dns_names = o.dns_names;
  t.ip_addresses = o.ip_addresses;

  auto subject = AsPrivateKey(key);
  // Without an issuer key the subject's own key signs, which together with a null parent makes the
  // certificate self-signed. Pass issuer and issuer_key both or neither.
  auto signer = issuer_key != nullptr ? AsPrivateKey(issuer_key) : subject;
  std::optional<crypto::pem::Certificate> parent;
  if (issuer != nullptr) parent = AsCertificate(issuer);
  auto cert = crypto::cas::softcas::CreateCertificate(&t, parent ? &*parent : nullptr,
                                                      subject->Public(), signer);
  if (!cert.ok()) {
    std::fprintf(stderr, "test_certs: %s\n", cert.error().Text().c_str());
    Die("CreateCertificate");
  }
  X509* x = cert->get();
  // The local result drops its reference on return, so the pointer handed out needs one more.
  Check(X509_up_ref(x) == 1, "X509_up_ref");
  return ShareX509(x);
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

TestCert TestCert::IssueFor(const TestCert& holder, const CertOptions& options) const {
  // The holder's key supplies only the public half; the signature comes from this certificate's
  // key. The new TestCert shares the holder's key object, so both give the same private key.
  auto cert = Build(options, holder.key_.get(), cert_.get(), key_.get());
  return TestCert(std::move(cert), holder.key_);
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
  // A null pointer makes i2d_X509 allocate the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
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
  // The null cipher and passphrase arguments leave the key unencrypted in either form.
  int ok =
      format == KeyFormat::kPkcs8
          ? PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr)
          : PEM_write_bio_PrivateKey_traditional(bio.get(), key_.get(), nullptr, nullptr, 0,
                                                 nullptr, nullptr);
  Check(ok == 1, "PEM_write_bio_PrivateKey");
  return BioText(bio.get());
}

std::string TestCert::SubjectLine() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Success here is a character count and failure is negative, hence >= 0 where the PEM writers
  // are compared with 1.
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
  // The mode counts only when the file is created; a file already there is emptied but keeps its
  // permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  size_t done = 0;
  // write may accept fewer bytes than asked. If it takes 4 of 10, the next round sends the
  // remaining 6 from offset 4. Empty data skips the loop and leaves an empty file.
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
