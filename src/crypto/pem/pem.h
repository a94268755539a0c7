// PEM text encoding (RFC 7468) as the standard decoders read it.
#ifndef TREL_CRYPTO_PEM_PEM_H_
#define TREL_CRYPTO_PEM_PEM_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace trel::crypto::pem {

struct PemBlock {
  std::string type;                            // "CERTIFICATE", "PRIVATE KEY", ...
  std::map<std::string, std::string> headers;  // "Key: value" lines after BEGIN
  std::string bytes;                           // the decoded base64 content
};

// Decodes the first PEM block of `data`. Text before a "-----BEGIN " line is
// skipped; the block ends with the "-----END <type>-----" line, and `*rest`
// is set to the content right after that line's line break. A candidate that
// is malformed (bad type line, no matching END line, bad base64) is skipped
// and the search goes on after its BEGIN line. Returns nullopt, with `*rest`
// set to the whole of `data`, when no block can be decoded.
// `rest` may be null. Takes time linear in the length of `data`, whatever its
// shape (many BEGIN lines, nested blocks). Pure; thread-safe.
std::optional<PemBlock> DecodePem(std::string_view data, std::string_view* rest);

// One block: "-----BEGIN <type>-----\n", the base64 of `bytes` in lines of
// 64 characters, "-----END <type>-----\n".
std::string EncodePem(std::string_view type, std::string_view bytes);

}  // namespace trel::crypto::pem

#endif  // TREL_CRYPTO_PEM_PEM_H_
