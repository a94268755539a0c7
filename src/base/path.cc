/*
 * Works on paths purely as text. CleanPath cuts its argument at the slashes, keeps the surviving
 * elements on a stack of views into it, and writes them back joined by single slashes. JoinPath
 * and DirName only put together or cut out a raw path and leave the tidying to it.
 */
#include "base/path.h"

#include <vector>

namespace trel::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." cannot be cancelled by another: "../../a" stays whole, while "a/../b" becomes
      // "b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  if (parts.empty()) return rooted ? std::string("/") : std::string(".");
  std::string out;
  for (std::string_view p : parts) {
    if (rooted || !out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? CleanPath(joined) : std::string();
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/a" yield "/"; without it the empty prefix would clean to ".".
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace trel::base
