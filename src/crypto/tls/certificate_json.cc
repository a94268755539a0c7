/*
 * Converts certificates, and the renewal answer built from them, to and from JSON. Both directions
 * go through one pair of helpers that carry a certificate as PEM text in a string, with null for
 * none. Encoding writes crt, ca and certChain even when empty. Decoding treats a missing member
 * like a null one and stops at the first error, so no partly filled answer is returned.
 */
#include "crypto/tls/certificate_json.h"

#include "crypto/pem/pem.h"

namespace trel::crypto::tls {

void WriteCertificateJson(base::JsonWriter* w, const crypto::pem::Certificate* cert) {
  // A certificate object can itself hold a null handle; it is written as null too, before Der is
  // reached.
  if (cert == nullptr || cert->get() == nullptr) {
    w->Null();
    return;
  }
  w->String(crypto::pem::EncodePem("CERTIFICATE", cert->Der()));
}

base::Result<std::optional<crypto::pem::Certificate>> ReadCertificateJson(const base::Json& value) {
  if (value.is_null()) return std::optional<crypto::pem::Certificate>();
  if (!value.is_string()) {
    return base::Error::Wrap("error decoding certificate",
                             base::TypeErrorOf(base::JsonTypeName(value), "", "string"));
  }
  const std::string& text = value.get_ref<const std::string&>();
  // The string "null" counts as no certificate and has to be caught before PEM decoding, which
  // would find no block in it.
  if (text.empty() || text == "null") return std::optional<crypto::pem::Certificate>();
  auto block = crypto::pem::DecodePem(text, nullptr);
  if (!block) return base::Error("error decoding certificate");
  auto cert = crypto::pem::ParseDerCertificate(block->bytes);
  if (!cert.ok()) return base::Error::Wrap("error decoding certificate", cert.error());
  return std::optional<crypto::pem::Certificate>(std::move(*cert));
}

std::string EncodeRenewalAnswer(const RenewalAnswer& answer) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("crt");
  WriteCertificateJson(&w, answer.crt ? &*answer.crt : nullptr);
  w.Key("ca");
  WriteCertificateJson(&w, answer.ca ? &*answer.ca : nullptr);
  w.Key("certChain");
  w.BeginArray();
  for (const auto& c : answer.cert_chain) WriteCertificateJson(&w, &c);
  w.EndArray();
  if (answer.tls_options) {
    w.Key("tlsOptions");
    answer.tls_options->WriteJson(&w);
  }
  w.EndObject();
  return std::move(w).Take();
}

base::Result<RenewalAnswer> DecodeRenewalAnswer(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc.ok()) return doc.error();
  TREL_RETURN_IF_ERROR(base::RequireObject(*doc, "renewal answer"));
  RenewalAnswer out;
  // Pointers into out let one loop fill both fields; a null member leaves its field empty.
  for (auto [key, dest] : {std::pair{"crt", &out.crt}, std::pair{"ca", &out.ca}}) {
    if (const base::Json* v = base::FindMember(*doc, key)) {
      auto cert = ReadCertificateJson(*v);
      if (!cert.ok()) return cert.error();
      *dest = std::move(*cert);
    }
  }
  if (const base::Json* chain = base::FindMember(*doc, "certChain");
      chain != nullptr && !chain->is_null()) {
    if (!chain->is_array()) return base::TypeError(*chain, "certChain", "[]Certificate");
    for (const auto& item : *chain) {
      auto cert = ReadCertificateJson(item);
      if (!cert.ok()) return cert.error();
      // Entries without a certificate are dropped, so the chain can be shorter than the array: [A,
      // null, B] gives two certificates.
      if (*cert) out.cert_chain.push_back(std::move(**cert));
    }
  }
  if (const base::Json* opts = base::FindMember(*doc, "tlsOptions");
      opts != nullptr && !opts->is_null()) {
    auto tls = TLSOptions::FromJson(*opts);
    if (!tls.ok()) return tls.error();
    out.tls_options = std::move(*tls);
  }
  return out;
}

}  // namespace trel::crypto::tls
