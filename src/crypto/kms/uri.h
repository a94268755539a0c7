// Key URIs: "softkms:path=/etc/key.pem", "sshagentkms:my-key", ... A generic
// URI whose opaque part (after "scheme:", when it does not start with a
// slash) holds attributes separated by ";" or "&".
//
// Parsing is pure and thread-safe; a URI is a plain value.
#ifndef TREL_CRYPTO_KMS_URI_H_
#define TREL_CRYPTO_KMS_URI_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"

namespace trel::crypto::kms::uri {

// Decoded "key=value" pairs; a key may repeat, its values kept in order.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// Parses "a=1&b=2" (percent escapes and "+" for a blank decoded). A pair
// without "=" has an empty value. Error: `invalid URL escape "%zz"`.
base::Result<Values> ParseQuery(std::string_view query);

// The first value of `key`, empty when absent.
std::string FirstValue(const Values& values, std::string_view key);

struct URI {
  base::Url url;      // the generic URI
  Values attributes;  // read from url.opaque

  // The first value of `key` among the attributes; when that is empty, the
  // first value of `key` in the ordinary query ("?..."); else empty.
  std::string Get(std::string_view key) const;
};

// Errors: "error parsing <text>: <URL parser error>", "error parsing <text>:
// scheme is missing", "error parsing <text>: <attribute error>".
base::Result<URI> Parse(std::string_view text);

// Parse, then the scheme must equal `scheme` without regard to case, else
// "error parsing <text>: scheme not expected".
base::Result<URI> ParseWithScheme(std::string_view scheme, std::string_view text);

}  // namespace trel::crypto::kms::uri

#endif  // TREL_CRYPTO_KMS_URI_H_
