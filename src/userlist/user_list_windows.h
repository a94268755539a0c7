// Cutting the usual user-list body into windows of whole users, so that a
// parser that indexes its input whole before reading it (simdjson does, at
// 4 bytes a token) can take the list a window at a time with one small
// index, where the whole body's index would be as large as the body.
#ifndef TREL_USERLIST_USER_LIST_WINDOWS_H_
#define TREL_USERLIST_USER_LIST_WINDOWS_H_

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace trel::userlist {

// A run of consecutive entries of the list: text[begin, end) starts with
// the first entry's "{" and ends with the last one's "}". The bytes at
// begin - 1 and at end are separators (white space, "," or the list's own
// brackets), so the run can be read as a JSON array by putting "[" and "]"
// there.
struct ListWindow {
  size_t begin = 0;
  size_t end = 0;
};

// Cuts `text` into windows when it has the usual shape: white space, then
// an object whose only member is "posix_users" (so spelled, no escapes)
// holding a non-empty array of objects, then white space to the end. Each
// window holds whole entries and at least `window_bytes` of text, except
// the last. nullopt when the text has any other shape: the caller reads it
// whole.
//
// Only the outline is checked here (strings are stepped over, brackets
// counted); what is inside an entry is the parser's to check. On valid JSON
// the windows are exact; on invalid JSON they may fall anywhere, and at
// least one window then fails to parse.
std::optional<std::vector<ListWindow>> CutUserList(std::string_view text, size_t window_bytes);

}  // namespace trel::userlist

#endif  // TREL_USERLIST_USER_LIST_WINDOWS_H_
