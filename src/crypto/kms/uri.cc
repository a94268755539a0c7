/*
 * Parses key URIs of the form "scheme:name=value;name=value?query" into a URL plus a multimap of
 * attributes. Parse splits the opaque part with the same ParseQuery that URI::Get later applies to
 * the query string, so both follow the same escaping rules. ParseWithScheme adds a check of the
 * scheme that ignores case.
 */
#include "crypto/kms/uri.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/quote.h"

namespace trel::crypto::kms::uri {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' becomes a space and "%41" becomes 4 * 16 + 1 = 65, 'A'. A cut-off escape such as "%4" is an
// error; the length test must run first to keep the two lookups in range.
base::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return base::Error("invalid URL escape " + base::Quote(bad));
      }
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Pairs are split before unescaping, so an escaped "%26" or "%3D" stays inside its key or value.
// "a=1&&b&a=2" gives a: "1", "2" and b: "".
base::Result<Values> ParseQuery(std::string_view query) {
  Values out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key.ok()) return key.error();
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value.ok()) return value.error();
    out[*key].push_back(std::move(*value));
  }
  return out;
}

std::string FirstValue(const Values& values, std::string_view key) {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return "";
  return it->second.front();
}

// An attribute that is missing or empty falls through to the query string. A query that does not
// parse counts as having no value.
std::string URI::Get(std::string_view key) const {
  std::string v = FirstValue(attributes, key);
  if (!v.empty()) return v;
  auto query = ParseQuery(url.raw_query);
  return query.ok() ? FirstValue(*query, key) : "";
}

base::Result<URI> Parse(std::string_view text) {
  const std::string prefix = "error parsing " + std::string(text);
  auto url = base::Url::Parse(text);
  if (!url.ok()) return base::Error::Wrap(prefix, url.error());
  if (url->scheme.empty()) return base::Error(prefix + ": scheme is missing");
  std::string opaque = url->opaque;
  // The separators are changed in a copy, so url.opaque keeps its original text for callers that
  // use it whole.
  std::replace(opaque.begin(), opaque.end(), ';', '&');
  auto attributes = ParseQuery(opaque);
  if (!attributes.ok()) return base::Error::Wrap(prefix, attributes.error());
  return URI{std::move(*url), std::move(*attributes)};
}

base::Result<URI> ParseWithScheme(std::string_view scheme, std::string_view text) {
  auto u = Parse(text);
  if (!u.ok()) return u.error();
  if (base::AsciiLower(u->url.scheme) != base::AsciiLower(scheme)) {
    return base::Error("error parsing " + std::string(text) + ": scheme not expected");
  }
  return u;
}

}  // namespace trel::crypto::kms::uri
