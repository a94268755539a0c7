#include "userlist/json_outline.h"

#include <cstring>

namespace trel::userlist {

size_t JsonOutline::StringTextLength(std::string_view text) {
  if (text.empty()) return 0;
  const char* const from = text.data();
  const void* quote = std::memchr(from, '"', text.size());
  const size_t span = quote == nullptr ? text.size() : static_cast<const char*>(quote) - from;
  // The backslash is looked for only before the quote: the quote bounds the
  // search, so a long string costs each byte once.
  const void* backslash = std::memchr(from, '\\', span);
  return backslash == nullptr ? span : static_cast<const char*>(backslash) - from;
}

}  // namespace trel::userlist
