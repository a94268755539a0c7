/*
 * Wraps OpenSSL's X.509 objects and extracts certificates and a host ID from raw data. PEM blocks
 * and plain DER both go through ParseDerCertificate, which insists on exactly one certificate;
 * HostUuid then works on the result through UriNames. Memory that OpenSSL allocates for a call is
 * copied into C++ strings and released before the method returns.
 */
#include "crypto/pem/certificate.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "ossl/error.h"
#include "crypto/pem/pem.h"

namespace trel::crypto::pem {

Certificate Certificate::Clone() const { return Certificate(ossl::UpRef(x509_.get())); }

std::vector<std::string> Certificate::UriNames() const {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x509_.get(), NID_subject_alt_name, nullptr, nullptr));
  // Null stands for a missing extension as well as one that cannot be decoded, so both give an
  // empty list.
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                     static_cast<size_t>(ASN1_STRING_length(uri)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string Certificate::Der() const {
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free after the copy.
  int n = i2d_X509(x509_.get(), &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

base::Result<Certificate> ParseDerCertificate(std::string_view der) {
  // Errors that earlier OpenSSL calls left in this thread's queue could otherwise be reported as
  // the reason for this failure.
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x509) {
    return ossl::TakeError({.prefix = "x509: malformed certificate"});
  }
  // d2i_X509 moves p just past the certificate and ignores what follows. With an 800-byte
  // certificate in 810 bytes of input, p stops 10 bytes short of the end and the input is refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::Error("x509: trailing data");
  }
  return Certificate(std::move(x509));
}

std::vector<Certificate> CertificatesFromPem(std::string_view data) {
  std::vector<Certificate> out;
  std::string_view rest = data;
  while (!rest.empty()) {
    std::optional<PemBlock> block = DecodePem(rest, &rest);
    if (!block) break;
    if (block->type != "CERTIFICATE" || !block->headers.empty()) continue;
    auto cert = ParseDerCertificate(block->bytes);
    if (cert.ok()) out.push_back(std::move(cert).value());
  }
  return out;
}

base::Result<std::optional<base::Uuid>> HostUuid(const std::vector<Certificate>& bundle) {
  if (bundle.empty()) return std::optional<base::Uuid>();
  const std::vector<std::string> uris = bundle.front().UriNames();
  if (uris.empty()) return std::optional<base::Uuid>();
  // Only the first URI counts: when it is not a UUID the call fails, even if a later one would
  // parse.
  TREL_ASSIGN_OR_RETURN(base::Uuid uuid, base::Uuid::Parse(uris.front()));
  return std::optional<base::Uuid>(uuid);
}

}  // namespace trel::crypto::pem
