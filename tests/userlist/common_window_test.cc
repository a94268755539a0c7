#include "userlist/common_window.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "userlist/posix_users.h"

namespace trel::userlist::decoding {
namespace {

// What the general decoder makes of a window: the users of the body that
// holds it as its list.
std::vector<PosixUser> General(const std::string& window) {
  auto got = DecodePosixUsers(R"({"posix_users": )" + window + "}");
  EXPECT_TRUE(got.ok()) << window << ": " << got.error().Text();
  return got.ok() ? got->posix_users : std::vector<PosixUser>{};
}

// The users ReadCommonWindow read into `records`, or nullopt when it gave
// up.
std::optional<std::vector<PosixUser>> Common(const std::string& window,
                                             std::vector<PosixUser>* records) {
  size_t count = 0;
  if (!ReadCommonWindow(window, records, &count)) return std::nullopt;
  return std::vector<PosixUser>(records->begin(), records->begin() + count);
}

constexpr char kFull[] =
    R"({"user": {"display_name": "Ana B", "given_name": "Ana", "family_name": "B", "active": true,
        "emails": [{"email": "ana.long.address@example.com", "primary": false},
                   {"email": "a@example.com", "primary": true}],
        "groups": [{"posix_groups": [{"name": "team-with-a-long-name", "gid": 1034,
                                      "managed": true}, {"name": "l", "gid": -7}]},
                   {"posix_groups": []}]},
       "username": "ana", "uid": 4294967295, "gid": 0, "shell": "/bin/zsh",
       "home_dir": "/srv/home/ana"})";

// Windows of the common form read to what the general decoder reads; any
// other form is given up, and left to the general decoder.
TEST(CommonWindowTest, ReadsWhatTheGeneralDecoderReadsOrGivesUp) {
  const struct {
    std::string window;
    bool common;
  } cases[] = {
      {std::string("[") + kFull + "]", true},
      {std::string("[") + kFull + "," + kFull + "]", true},
      {R"([{}])", true},
      {R"([{"username": "b"},{"uid": 0},{"user": {}}])", true},
      {"[\n\t{ \"username\" :\r\n\"b\" , \"uid\":7 } \n]", true},
      // Members the records do not know, of any kind.
      {R"([{"id": "x", "n": -1.5, "t": true, "f": false, "z": null, "o": {"a": [1, {"b": []}]},
            "user": {"x": [], "emails": [{"email": "e", "other": 0}]}}])",
       true},
      {R"([{"username": "é ☃ \u00e9"}])", false},  // an escape
      {R"([{"username": "a\"b"}])", false},
      {R"([{"user\u006eame": "a"}])", false},
      {R"([{"UserName": "a"}])", false},  // folds onto a field
      {R"([{"username": "a", "username": "b"}])", false},
      {R"([{"username": null}])", false},
      {R"([{"user": null}])", false},
      {R"([{"user": {"emails": [null]}}])", false},
      {R"([{"user": {"emails": {}}}])", false},
      {R"([{"x": 1e400}])", false},  // beyond a double: invalid for the general decoder
      {R"([{"x": 1E2}])", false},
      {"[{\"x\": " + std::string(400, '9') + "}]", false},
      {"[{\"x\": " + std::string(300, '9') + ".5}]", true},
      {R"([{"uid": 1.0}])", false},
      {R"([{"uid": 1e3}])", false},
      {R"([{"uid": -1}])", false},
      {R"([{"uid": 4294967296}])", false},
      {R"([{"uid": "7"}])", false},
      {R"([{"user": {"active": 1}}])", false},
      {R"([{"user": {"groups": [{"posix_groups": [{"gid": 2147483648}]}]}}])", false},
      {R"([{"user": {"groups": [{"posix_groups": [{"gid": -2147483648}]}]}}])", true},
      {R"([{"user": {"groups": [{"posix_groups": [{"gid": -0}]}]}}])", true},
      {R"([{"x": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}])", false},
  };
  for (const auto& c : cases) {
    std::vector<PosixUser> records;
    const auto common = Common(c.window, &records);
    EXPECT_EQ(common.has_value(), c.common) << c.window;
    if (common) {
      EXPECT_EQ(*common, General(c.window)) << c.window;
    }
  }
}

// Text that is not valid JSON is never read as the common form.
TEST(CommonWindowTest, GivesUpOnInvalidText) {
  const std::string windows[] = {
      R"([{"uid": 01}])",
      R"([{"uid": 1 2}])",
      R"([{"uid": - 1}])",
      R"([{"x": tru}])",
      R"([{"x": nul}])",
      // A literal run into another: "truefalse" is neither.
      R"([{"user": {"active": truefalse}}])",
      R"([{"user": {"active": falsetrue}}])",
      R"([{"user": {"active": true false}}])",
      R"([{"x": truefalse}])",
      R"([{"x": 1.}])",
      R"([{"x": .5}])",
      R"([{"x": -}])",
      R"([{"x": 1e}])",
      R"([{"username": "a"])",
      R"([{"username" "a"}])",
      R"([{"username": "a",}])",
      R"([{"username": "a"},])",
      R"([{"username": "a"}] x)",
      "[{\"username\": \"a\nb\"}]",
      R"([{"x": [1,]}])",
      R"([{"x": {"a"}}])",
      R"([{"x": truex}])",
      R"([{"username": "a"})",
      R"([{"username": "a)",
  };
  for (const std::string& w : windows) {
    std::vector<PosixUser> records;
    EXPECT_FALSE(Common(w, &records).has_value()) << w;
  }
}

// Strings are scanned eight bytes at a time: a quote, backslash or control
// character is found at every offset, after ASCII or multi-byte text.
TEST(CommonWindowTest, FindsTheEndOfAStringAtAnyOffset) {
  for (const std::string unit : {"a", "\xC3\xA9", " "}) {
    for (size_t k = 0; k < 20; ++k) {
      std::string text;
      for (size_t i = 0; i < k; ++i) text += unit;
      const std::string plain = R"([{"username": ")" + text + R"(", "shell": "/bin/sh"}])";
      std::vector<PosixUser> records;
      const auto common = Common(plain, &records);
      ASSERT_TRUE(common.has_value()) << plain;
      EXPECT_EQ(*common, General(plain)) << plain;
      for (const std::string tail : {"\\n", "\\\"", "\x01", "\x1f"}) {
        const std::string odd = R"([{"username": ")" + text + tail + R"(x", "shell": "/bin/sh"}])";
        EXPECT_FALSE(Common(odd, &records).has_value()) << odd;
      }
    }
  }
}

// Records are reused from window to window: what a window does not name is
// set as a new record holds it.
TEST(CommonWindowTest, ReusedRecordsKeepNothingOfTheWindowBefore) {
  const std::string full = std::string("[") + kFull + "," + kFull + "," + kFull + "]";
  const std::string smaller[] = {
      R"([{}])",
      R"([{"username": "b", "user": {"emails": [{"email": "x"}], "groups": [{}]}}, {"uid": 3}])",
      R"([{"user": {"groups": [{"posix_groups": [{"name": "n"}]}]}}])",
  };
  for (const std::string& w : smaller) {
    std::vector<PosixUser> records;
    ASSERT_TRUE(Common(full, &records).has_value());
    const auto common = Common(w, &records);
    ASSERT_TRUE(common.has_value()) << w;
    EXPECT_EQ(*common, General(w)) << w;
  }
}

}  // namespace
}  // namespace trel::userlist::decoding
