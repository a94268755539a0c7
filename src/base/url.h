// URLs: lenient parsing of URL references (RFC 3986 generic syntax), RFC 3986
// section 5 reference resolution, and form encoding of query parameters.
#ifndef TREL_BASE_URL_H_
#define TREL_BASE_URL_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace trel::base {

struct Url {
  std::string scheme;    // lower-cased on parse; empty for a relative reference
  std::string opaque;    // "mailto:x" style: everything after "scheme:" without "//"
  std::string userinfo;  // raw (escaped) "user[:password]", empty when absent
  bool has_userinfo = false;
  std::string host;       // "host", "host:port", "[v6]:port"; empty when no authority
  std::string path;       // decoded path
  std::string raw_path;   // the escaped path as written, when it differs from the default encoding
  std::string raw_query;  // without "?"
  bool force_query = false;  // "?" present with an empty query
  std::string fragment;      // decoded, without "#"

  // Parses a URL reference. Errors read `parse "<text>": <reason>` with
  // reasons such as "net/url: invalid control character in URL",
  // "missing protocol scheme", "first path segment in URL cannot contain
  // colon", `invalid URL escape "%zz"`, `invalid port ":x" after host`,
  // "missing ']' in host".
  static Result<Url> Parse(std::string_view text);

  // The reference resolved against this base URL (RFC 3986 section 5.2,
  // with dot segments removed); this URL is not changed.
  Url ResolveReference(const Url& ref) const;

  // The path as it goes on the wire (percent-encoded).
  std::string EscapedPath() const;
  // The host without port and without brackets.
  std::string Hostname() const;
  // The port text, empty when none.
  std::string Port() const;

  // The full text: scheme://userinfo@host/path?query#fragment.
  std::string ToString() const;
};

// Form encoding: pairs sorted by key (byte order, stable for equal keys), key
// and value percent-encoded (every byte outside A-Z a-z 0-9 - _ . ~ as %XX in
// upper-case hex, a space as "+"), "key=value" joined with "&".
using QueryParams = std::vector<std::pair<std::string, std::string>>;
std::string EncodeQuery(QueryParams params);

// Percent-encodes one query component by the same rules.
std::string QueryEscape(std::string_view s);

}  // namespace trel::base

#endif  // TREL_BASE_URL_H_
