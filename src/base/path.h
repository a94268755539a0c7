// Lexical path handling: no file-system access, no symlink resolution.
#ifndef TREL_BASE_PATH_H_
#define TREL_BASE_PATH_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace trel::base {

// The shortest lexically equivalent path: repeated slashes collapsed, "."
// elements removed, ".." resolved against the element before it (and dropped
// at the root), no trailing slash. The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when every
// element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// The directory part of a path (everything before the last slash, cleaned).
std::string DirName(std::string_view path);

}  // namespace trel::base

#endif  // TREL_BASE_PATH_H_
