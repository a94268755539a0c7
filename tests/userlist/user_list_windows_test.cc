#include "userlist/user_list_windows.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace trel::userlist {
namespace {

// The text of each window, or "none" when the body is not cut.
std::vector<std::string> Windows(const std::string& text, size_t window_bytes) {
  auto windows = CutUserList(text, window_bytes);
  if (!windows) return {"none"};
  std::vector<std::string> out;
  for (const ListWindow& w : *windows) {
    // The bytes around a window are separators a bracket can replace.
    EXPECT_NE(std::string(" \t\r\n,[").find(text[w.begin - 1]), std::string::npos) << text;
    EXPECT_NE(std::string(" \t\r\n,]").find(text[w.end]), std::string::npos) << text;
    out.push_back(text.substr(w.begin, w.end - w.begin));
  }
  return out;
}

TEST(CutUserList, CutsTheUsualShapeBetweenWholeEntries) {
  const struct {
    const char* name;
    std::string text;
    size_t window_bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"one window", R"({"posix_users": [{"a": 1}, {"b": 2}]})", 100, {R"({"a": 1}, {"b": 2})"}},
      {"a window an entry",
       R"({"posix_users": [{"a": 1}, {"b": 2}]})",
       1,
       {R"({"a": 1})", R"({"b": 2})"}},
      {"windows fill up to the size",
       R"({"posix_users":[{},{},{},{},{}]})",
       4,
       {"{},{}", "{},{}", "{}"}},
      {"white space everywhere", " \n{ \"posix_users\" :\t[ {} ,\r\n{} ] } \n", 1, {"{}", "{}"}},
      {"brackets and quotes inside strings",
       R"({"posix_users": [{"a": "}]\"{["}, {"b": ["\\", {"c": "\\\""}]}]})",
       1,
       {R"({"a": "}]\"{["})", R"({"b": ["\\", {"c": "\\\""}]})"}},
      {"nested entries",
       R"({"posix_users": [{"a": {"b": [{}, []]}}]})",
       1,
       {R"({"a": {"b": [{}, []]}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Windows(c.text, c.window_bytes), c.want);
  }
}

TEST(CutUserList, LeavesEveryOtherShapeToTheWholeReading) {
  const std::string bodies[] = {
      R"({"posix_users": []})",            // no entry
      R"({"Posix_Users": [{}]})",          // another spelling
      R"({"posix_\u0075sers": [{}]})",     // an escape in the name
      R"({"posix_users": [{}], "x": 1})",  // another member
      R"({"x": 1, "posix_users": [{}]})", R"({"posix_users": null})",
      R"({"posix_users": [{}, null]})",  // an entry that is no object
      R"({"posix_users": [{}, 7]})",
      R"({"posix_users": [{}] } x)",     // something after the object
      R"({"posix_users": [{}])",         // unclosed
      R"({"posix_users": [{"a": "}]})",  // unclosed string
      R"({"posix_users": [{}}]})",       // a bracket too many
      R"({"posix_users": [{} {}]})",     // no comma
      R"({"posix_users": [{},]})",       // a comma too many
      R"([{"posix_users": [{}]}])",       "",
  };
  for (const std::string& body : bodies) {
    EXPECT_FALSE(CutUserList(body, 1).has_value()) << body;
  }
}

}  // namespace
}  // namespace trel::userlist
