#include "userlist/user_list_windows.h"

#include <cstring>

namespace trel::userlist {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  return pos;
}

// Just past the string whose opening quote is at `pos`; npos when it does
// not close.
size_t StringEnd(std::string_view text, size_t pos) {
  size_t from = pos + 1;
  for (;;) {
    const void* quote = std::memchr(text.data() + from, '"', text.size() - from);
    if (quote == nullptr) return std::string_view::npos;
    const auto at = static_cast<size_t>(static_cast<const char*>(quote) - text.data());
    // The quote closes the string unless an odd number of backslashes
    // escapes it. A run of backslashes never crosses a quote, so the run
    // starts at or after `from`.
    size_t run = at;
    while (run > from && text[run - 1] == '\\') --run;
    if ((at - run) % 2 == 0) return at + 1;
    from = at + 1;
  }
}

// Just past the bracketed value that starts at `pos`; npos when its
// brackets do not close.
size_t ValueEnd(std::string_view text, size_t pos) {
  size_t depth = 0;
  size_t i = pos;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = StringEnd(text, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return std::string_view::npos;
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::vector<ListWindow>> CutUserList(std::string_view text, size_t window_bytes) {
  constexpr std::string_view kKey = "\"posix_users\"";
  size_t pos = SkipSpace(text, 0);
  if (pos == text.size() || text[pos] != '{') return std::nullopt;
  pos = SkipSpace(text, pos + 1);
  if (text.substr(pos, kKey.size()) != kKey) return std::nullopt;
  pos = SkipSpace(text, pos + kKey.size());
  if (pos == text.size() || text[pos] != ':') return std::nullopt;
  pos = SkipSpace(text, pos + 1);
  if (pos == text.size() || text[pos] != '[') return std::nullopt;
  ++pos;

  std::vector<ListWindow> windows;
  ListWindow window;
  bool open = false;  // a window has begun and not yet been closed
  for (;;) {
    // The separator before an entry is at least one byte: "[" or ",".
    pos = SkipSpace(text, pos);
    if (pos == text.size() || text[pos] != '{') return std::nullopt;
    const size_t end = ValueEnd(text, pos);
    if (end == std::string_view::npos) return std::nullopt;
    if (!open) {
      window.begin = pos;
      open = true;
    }
    window.end = end;
    if (window.end - window.begin >= window_bytes) {
      windows.push_back(window);
      open = false;
    }
    pos = SkipSpace(text, end);
    if (pos == text.size()) return std::nullopt;
    if (text[pos] == ',') {
      ++pos;
      continue;
    }
    if (text[pos] != ']') return std::nullopt;
    break;
  }
  if (open) windows.push_back(window);
  pos = SkipSpace(text, pos + 1);
  if (pos == text.size() || text[pos] != '}') return std::nullopt;
  if (SkipSpace(text, pos + 1) != text.size()) return std::nullopt;
  return windows;
}

}  // namespace trel::userlist
