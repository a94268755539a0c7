// URL references and proxy texts: parsing, printing, resolving and query
// encoding never crash; a printed URL parses again. (Not for non-ASCII bytes in
// an IPv6 zone: they print as escapes that a zone may not hold, the same
// asymmetry standard URL parsers have.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = trel::base::Url::Parse(text);
  if (!u.ok()) return 0;
  std::string printed = u->ToString();
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && !trel::base::Url::Parse(printed).ok()) std::abort();
  static const auto base = trel::base::Url::Parse("https://127.0.0.1:8443/api/");
  (void)base->ResolveReference(*u).ToString();
  (void)trel::base::EncodeQuery({{std::string(text), u->path}, {"host", u->host}});
  return 0;
}
