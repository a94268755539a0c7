// The JSON form of a certificate as an authority server writes it: the PEM
// text inside a JSON string, or null for no certificate; and the renewal
// answer built from it ({"crt", "ca", "certChain", "tlsOptions"}).
//
// Pure functions; thread-safe.
#ifndef TREL_CRYPTO_TLS_CERTIFICATE_JSON_H_
#define TREL_CRYPTO_TLS_CERTIFICATE_JSON_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "crypto/tls/tls_options.h"
#include "crypto/pem/certificate.h"

namespace trel::crypto::tls {

// Writes null for no certificate, else one string holding its PEM
// "CERTIFICATE" block (64-character lines, final line feed).
void WriteCertificateJson(base::JsonWriter* w, const crypto::pem::Certificate* cert);

// Reads the JSON form. Null, "" and "null" give no certificate. Errors:
// "error decoding certificate: <decoder error>" for a value that is neither a
// string nor null, "error decoding certificate" for a string without a PEM
// block, "error decoding certificate: <parser error>" for a block that is not
// a DER certificate (the block's type is not examined).
base::Result<std::optional<crypto::pem::Certificate>> ReadCertificateJson(const base::Json& value);

// The renewal answer of an authority.
struct RenewalAnswer {
  std::optional<crypto::pem::Certificate> crt;       // "crt"
  std::optional<crypto::pem::Certificate> ca;        // "ca"
  std::vector<crypto::pem::Certificate> cert_chain;  // "certChain"
  std::optional<TLSOptions> tls_options;             // "tlsOptions", left out when absent
};

// The answer as a JSON document (two-space indent).
std::string EncodeRenewalAnswer(const RenewalAnswer& answer);
// Reads it back; errors name the member ("error decoding certificate: ...",
// or the JSON layer's errors).
base::Result<RenewalAnswer> DecodeRenewalAnswer(std::string_view text);

}  // namespace trel::crypto::tls

#endif  // TREL_CRYPTO_TLS_CERTIFICATE_JSON_H_
