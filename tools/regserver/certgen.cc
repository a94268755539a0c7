/*
 * Makes P-256 keys and X.509 certificates through OpenSSL and turns them into text. SelfSigned and
 * Issue both lead to Build and differ in one point: without an issuer the new certificate names
 * itself as issuer and is signed with its own key. Build sets the fields and extensions first and
 * signs last, because the signature covers them. A failing OpenSSL step in Build is reported
 * through OpenSslError, which also empties OpenSSL's error queue.
 */
#include "regserver/certgen.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace trel::regserver {

namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ExtDeleter {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

// The failing step followed by OpenSSL's queued reasons, oldest first; the
// queue is emptied so that later failures do not inherit stale reasons.
base::Error OpenSslError(std::string_view what) {
  std::string text(what);
  unsigned long code;
  bool first = true;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    // With two queued reasons the text reads "step: first; second"; with an empty queue it stays
    // the bare step.
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return base::Error(std::move(text));
}

// Adds one extension whose `value` is in OpenSSL's configuration syntax, e.g. "critical,CA:TRUE".
// For a self-signed certificate `issuer` and `cert` are the same object.
base::Status AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // No configuration database is attached, so `value` must be complete in itself and cannot refer
  // to a section.
  X509V3_set_ctx_nodb(&ctx);
  // The values "hash" and "keyid" are worked out from the certificates in this context, not from
  // the text.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtDeleter> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext) return OpenSslError(fmt::format("error building extension {}", OBJ_nid2sn(nid)));
  // The certificate stores a copy, so `ext` still frees its own object; -1 appends at the end.
  if (X509_add_ext(cert, ext.get(), -1) != 1) return OpenSslError("error adding extension");
  return base::Status::Ok();
}

base::Status SetRandomSerial(X509* cert) {
  std::unique_ptr<BIGNUM, BnDeleter> bn(BN_new());
  // 127 bits keeps the serial positive and within the 20 octets RFC 5280 allows.
  if (!bn || BN_rand(bn.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return OpenSslError("error generating serial number");
  }
  // The number is written into the certificate's own serial field, which leaves no new object to
  // free.
  if (BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) {
    return OpenSslError("error setting serial number");
  }
  return base::Status::Ok();
}

// Builds and signs a certificate. `issuer` is null for a self-signed one.
base::Result<KeyPair> Build(const CertProfile& profile, const KeyPair* issuer) {
  auto key = GenerateKey();
  if (!key.ok()) return key.error();
  CertPtr cert(X509_new());
  if (!cert) return OpenSslError("error allocating certificate");
  X509* x = cert.get();
  if (X509_set_version(x, X509_VERSION_3) != 1) return OpenSslError("error setting version");
  TREL_RETURN_IF_ERROR(SetRandomSerial(x));
  // The end is counted from now, not from the backdated start: the default 3650 days become
  // 315360000 seconds, and the whole span is an hour longer.
  if (X509_gmtime_adj(X509_getm_notBefore(x), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x), profile.valid_days * 24L * 3600L) == nullptr) {
    return OpenSslError("error setting validity");
  }
  X509_NAME* name = X509_get_subject_name(x);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(profile.common_name.c_str()),
                                 -1, -1, 0) != 1) {
    return OpenSslError("error setting subject");
  }
  // When self-signed, the issuer name is copied from this certificate's own subject, so the
  // subject must be set before this point.
  X509* issuer_cert = issuer ? issuer->cert.get() : x;
  if (X509_set_issuer_name(x, X509_get_subject_name(issuer_cert)) != 1) {
    return OpenSslError("error setting issuer");
  }
  // Must come before the extensions: the subject key identifier is a hash of this key.
  if (X509_set_pubkey(x, key->get()) != 1) return OpenSslError("error setting public key");

  TREL_RETURN_IF_ERROR(AddExtension(x, issuer_cert, NID_basic_constraints,
                                    profile.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE"));
  TREL_RETURN_IF_ERROR(AddExtension(
      x, issuer_cert, NID_key_usage,
      profile.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"));
  TREL_RETURN_IF_ERROR(AddExtension(x, issuer_cert, NID_subject_key_identifier, "hash"));
  // "keyid" takes the issuer's subject key identifier, which Build writes into its certificates; a
  // self-signed certificate goes without this extension.
  if (issuer) {
    TREL_RETURN_IF_ERROR(AddExtension(x, issuer_cert, NID_authority_key_identifier, "keyid"));
  }
  if (!profile.ext_key_usage.empty()) {
    TREL_RETURN_IF_ERROR(AddExtension(x, issuer_cert, NID_ext_key_usage, profile.ext_key_usage));
  }
  if (!profile.alt_names.empty()) {
    std::string sans;
    for (const auto& n : profile.alt_names) {
      if (!sans.empty()) sans += ',';
      sans += n;
    }
    TREL_RETURN_IF_ERROR(AddExtension(x, issuer_cert, NID_subject_alt_name, sans));
  }

  EVP_PKEY* signer = issuer ? issuer->key.get() : key->get();
  // X509_sign returns the signature's length, so 0 means failure.
  if (X509_sign(x, signer, EVP_sha256()) == 0) return OpenSslError("error signing certificate");
  return KeyPair{std::move(cert), std::move(*key)};
}

}  // namespace

base::Result<KeyPtr> GenerateKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return OpenSslError("error generating key");
  return key;
}

base::Result<KeyPair> SelfSigned(const CertProfile& profile) { return Build(profile, nullptr); }

base::Result<KeyPair> Issue(const CertProfile& profile, const KeyPair& issuer) {
  return Build(profile, &issuer);
}

base::Result<std::string> CertToPem(X509* cert) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return OpenSslError("error encoding certificate");
  }
  // `data` points into memory owned by `bio` and has no terminating null, so the text is copied by
  // length before `bio` is freed.
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

base::Result<std::string> KeyToPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSslError("error encoding private key");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// A null certificate or a failed allocation gives empty text, since the return type cannot carry
// an error.
std::string SubjectText(const X509* cert) {
  if (cert == nullptr) return "";
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio) return "";
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace trel::regserver
