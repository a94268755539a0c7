/*
 * Splits a user-list body into byte ranges of whole list entries without parsing them. CutUserList
 * checks the fixed prefix up to the list's bracket, then goes entry by entry: SkipSpace steps over
 * the gaps and ValueEnd finds where an entry's brackets balance. A departure from the expected
 * shape drops the windows gathered so far and returns nullopt, so the caller gets the whole cut or
 * nothing.
 */
#include "userlist/user_list_windows.h"

#include "userlist/json_outline.h"

namespace trel::userlist {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  return pos;
}

// Just past the bracketed value that starts at `pos`; npos when its
// brackets (or a string in it) do not close.
size_t ValueEnd(std::string_view text, size_t pos) {
  // The outline starts fresh, so `pos` must lie outside any string. Full blocks go by bit mask and
  // a shorter tail byte by byte, with the outline's state carrying over from one to the other.
  JsonOutline outline;
  size_t i = pos;
  while (i < text.size()) {
    if (text.size() - i >= JsonOutline::kBlockBytes) {
      const JsonOutline::Block block = outline.ReadBlock(text.data() + i);
      uint64_t brackets = block.open | block.close;
      while (brackets != 0) {
        const int bit = __builtin_ctzll(brackets);
        brackets &= brackets - 1;
        const bool open = ((block.open >> bit) & 1) != 0;
        // Read before the bracket is taken: a close met at depth 1 is the value's own.
        const size_t depth = outline.depth();
        outline.TakeBracket(open);
        if (!open && depth == 0) return std::string_view::npos;
        if (!open && depth == 1) return i + static_cast<size_t>(bit) + 1;
      }
      outline.TakeBlockEnd(block);
      i += JsonOutline::kBlockBytes;
      continue;
    }
    // Leap to the end of a string.
    if (outline.in_string_text()) {
      i += outline.TakeStringText(text.substr(i));
      continue;
    }
    const size_t depth = outline.depth();
    if (outline.Take(text[i]) == JsonOutline::Mark::kClose) {
      if (depth == 0) return std::string_view::npos;
      if (depth == 1) return i + 1;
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
    // Also turns away an empty list and a comma just before the closing bracket.
    if (pos == text.size() || text[pos] != '{') return std::nullopt;
    const size_t end = ValueEnd(text, pos);
    if (end == std::string_view::npos) return std::nullopt;
    if (!open) {
      window.begin = pos;
      open = true;
    }
    window.end = end;
    // With window_bytes 10, a 7-byte entry leaves the window open; a second one after a comma
    // brings it to 15 bytes and closes it.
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
