/*
 * Makes certificates and keys for the server's own authority. A key type name becomes a KeySpec,
 * which KeyRequest turns into the request for a new key. NewRootCa and LoadAuthority both end in
 * an Authority whose `cas` is ready to issue, and IssueLeaf uses that service to sign a
 * certificate for a fresh key. CertToPem and KeyToPem then give the texts to store.
 */
#include "regserver/pki.h"

#include <algorithm>

#include <openssl/bio.h>
#include <openssl/x509v3.h>

#include <array>
#include <utility>

#include "crypto/kms/softkms/softkms.h"
#include "ossl/handles.h"
#include "crypto/pem/pem.h"

namespace trel::regserver {
namespace {

using crypto::kms::SignatureAlgorithm;

// Both ParseKeyType and KeyTypeNames read this table, so a row added here is accepted and listed
// at once. The array size must match the number of rows, as a spare slot would hold a null name.
// The two RSA rows share an algorithm and differ only in bits; the others leave bits at 0.
const std::array<std::pair<const char*, KeySpec>, 6> kKeyTypes = {{
    {"ec-p256", {SignatureAlgorithm::kECDSAWithSHA256, 0}},
    {"ec-p384", {SignatureAlgorithm::kECDSAWithSHA384, 0}},
    {"ec-p521", {SignatureAlgorithm::kECDSAWithSHA512, 0}},
    {"rsa-2048", {SignatureAlgorithm::kSHA256WithRSA, 2048}},
    {"rsa-3072", {SignatureAlgorithm::kSHA256WithRSA, 3072}},
    {"ed25519", {SignatureAlgorithm::kPureEd25519, 0}},
}};

crypto::kms::CreateKeyRequest KeyRequest(const KeySpec& key) {
  crypto::kms::CreateKeyRequest req;
  req.signature_algorithm = key.algorithm;
  req.bits = key.bits;
  return req;
}

}  // namespace

// The match is exact and case-sensitive: "EC-P256" is an error, and so is an empty name.
base::Result<KeySpec> ParseKeyType(std::string_view name) {
  for (const auto& [n, key_type] : kKeyTypes) {
    if (name == n) return key_type;
  }
  return base::Error("unknown key type " + std::string(name));
}

const std::vector<std::string>& KeyTypeNames() {
  // Built once, on the first call, and deliberately never freed, so the returned reference stays
  // valid even while static objects are being destroyed.
  static const auto* names = [] {
    auto* v = new std::vector<std::string>();
    for (const auto& entry : kKeyTypes) v->push_back(entry.first);
    return v;
  }();
  return *names;
}

base::Result<Authority> NewRootCa(const std::string& common_name, const KeySpec& key) {
  // Two services are needed: this one has no certificate or signer yet and serves only to create
  // the root, while the second, built from the result, does the issuing.
  crypto::cas::Options opts;
  opts.is_creator = true;
  auto creator = crypto::cas::softcas::SoftCAS::New(opts);
  if (!creator.ok()) return creator.error();

  crypto::x509util::Template tmpl;
  tmpl.subject = {{"CN", common_name}};
  tmpl.is_ca = true;
  tmpl.basic_constraints_valid = true;
  tmpl.key_usage = KU_KEY_CERT_SIGN | KU_CRL_SIGN;
  crypto::cas::CreateCertificateAuthorityRequest req;
  req.name = common_name;
  req.type = crypto::cas::CertificateAuthorityType::kRoot;
  req.tmpl = &tmpl;
  req.lifetime = std::chrono::hours(24 * 3650);
  req.backdate = kBackdate;
  req.create_key = KeyRequest(key);
  auto made = (*creator)->CreateCertificateAuthority(req);
  if (!made.ok()) return made.error();

  crypto::cas::Options issuing;
  // The issuing service gets its own clone because the original is moved into the returned
  // Authority.
  issuing.certificate_chain.push_back(made->certificate->Clone());
  issuing.signer = made->signer;
  auto cas = crypto::cas::softcas::SoftCAS::New(issuing);
  if (!cas.ok()) return cas.error();
  return Authority{std::move(*made->certificate), made->signer, made->private_key, std::move(*cas)};
}

base::Result<Authority> LoadAuthority(const std::string& cert_path, const std::string& key_path) {
  auto certs = crypto::pem::ReadCertificateBundle(cert_path);
  if (!certs.ok()) return certs.error();
  crypto::kms::softkms::SoftKMS km;
  crypto::kms::CreateSignerRequest req;
  req.signing_key = key_path;
  auto signer = km.CreateSigner(req);
  if (!signer.ok()) return signer.error();
  crypto::cas::Options opts;
  // Only the first certificate of the file is used, so the CA's own must come first in a bundle.
  opts.certificate_chain.push_back(certs->front().Clone());
  opts.signer = *signer;
  auto cas = crypto::cas::softcas::SoftCAS::New(opts);
  if (!cas.ok()) return cas.error();
  // The cast gives null when the signer is not also a PrivateKey. Issuing does not use `key`, but
  // code that dereferences it must check.
  auto key = std::dynamic_pointer_cast<const crypto::PrivateKey>(*signer);
  return Authority{std::move(certs->front()), *signer, std::move(key), std::move(*cas)};
}

// `ca` must come from NewRootCa or LoadAuthority, since its `cas` is used unchecked. The authority
// receives only the new public key; the private key goes straight to the caller.
base::Result<Issued> IssueLeaf(const Authority& ca, const CertProfile& profile,
                               const KeySpec& key) {
  auto km = crypto::kms::New(crypto::kms::Context{}, crypto::kms::Options{});
  if (!km.ok()) return km.error();
  auto made = (*km)->CreateKey(KeyRequest(key));
  if (!made.ok()) return made.error();

  crypto::x509util::Template tmpl;
  tmpl.subject = {{"CN", profile.common_name}};
  tmpl.basic_constraints_valid = true;
  tmpl.key_usage = KU_DIGITAL_SIGNATURE;
  if (!profile.ext_key_usage.empty()) tmpl.ext_key_usage = {profile.ext_key_usage};
  tmpl.dns_names = profile.dns_names;
  tmpl.ip_addresses = profile.ip_addresses;
  tmpl.uris = profile.uris;
  tmpl.public_key = made->public_key;
  crypto::cas::CreateCertificateRequest req;
  req.tmpl = &tmpl;
  req.lifetime = profile.lifetime;
  req.backdate = profile.backdate;
  auto issued = ca.cas->CreateCertificate(req);
  if (!issued.ok()) return issued.error();
  return Issued{std::move(*issued->certificate), made->private_key};
}

// The cap takes over at 10 hours: 5 hours give 30 minutes, 24 hours give 1 hour rather than 2.4.
std::chrono::nanoseconds HostBackdate(std::chrono::nanoseconds lifetime) {
  return std::min<std::chrono::nanoseconds>(kBackdate, lifetime / 10);
}

// Below the cap the span is eleven tenths of the lifetime, hence the 11: 5 hours plus 30 minutes
// is 5.5 hours, and an eleventh of that is 30 minutes again. Above it, 24 plus 1 hours gives over
// 2 hours, cut back to 1. Rounding down in HostBackdate does not upset this.
std::chrono::nanoseconds SpanBackdate(std::chrono::nanoseconds span) {
  return std::min<std::chrono::nanoseconds>(kBackdate, span / 11);
}

std::string CertToPem(const crypto::pem::Certificate& cert) {
  return crypto::pem::EncodePem("CERTIFICATE", cert.Der());
}

// Only keys held as EvpPrivateKey can be exported. The text is the unencrypted key, so the caller
// should wipe it after use, as WritePair does.
base::Result<std::string> KeyToPem(const crypto::PrivateKey& key) {
  const auto* evp = dynamic_cast<const crypto::EvpPrivateKey*>(&key);
  if (evp == nullptr) return base::Error("unsupported private key type " + key.TypeName());
  auto der = evp->MarshalPkcs8();
  if (!der.ok()) return der.error();
  return crypto::pem::EncodePem("PRIVATE KEY", der->view());
}

std::string SubjectText(const X509* cert) {
  if (cert == nullptr) return "";
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return "";
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // The data belongs to the BIO and has no terminating zero, so it is copied by length before the
  // BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace trel::regserver
