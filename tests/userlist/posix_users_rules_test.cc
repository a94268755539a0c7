// The one-pass decoder against the rules: which member supplies a field when
// names repeat or differ in case (the last naming it), which failure is
// reported when there are several, and agreement with the document-based
// reading on a large set of damaged bodies.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "userlist/posix_users.h"
#include "userlist/posix_users_reference.h"

namespace trel::userlist {
namespace {

// One user's body with `members` inside its object.
std::string OneUser(const std::string& members) {
  return R"({"posix_users": [{)" + members + "}]}";
}

// These cases run through the one-pass decoder alone, since on names that differ only in case the
// document lookup may pick another member.
TEST(DecodePosixUsersRules, FieldComesFromTheLastMemberNamingIt) {
  struct Case {
    const char* name;
    std::string body;
    std::string username;
    uint32_t uid;
  };
  const Case cases[] = {
      {"repeated name: the last wins", OneUser(R"("username": "a", "username": "b")"), "b", 0},
      {"repeated name: a bad earlier value is forgotten", OneUser(R"("uid": "x", "uid": 5)"), "",
       5},
      {"exact after a folded one", OneUser(R"("UserName": "folded", "username": "exact")"), "exact",
       0},
      {"folded after an exact one", OneUser(R"("username": "exact", "UserName": "folded")"),
       "folded", 0},
      {"exact null over a folded value", OneUser(R"("USERNAME": "x", "username": null)"), "", 0},
      {"folded names: the last, upper case first",
       OneUser(R"("USERNAME": "upper", "Username": "mixed")"), "mixed", 0},
      {"folded names: the last, upper case last",
       OneUser(R"("Username": "mixed", "USERNAME": "upper")"), "upper", 0},
      {"folded name repeated: its last value", OneUser(R"("USERNAME": "a", "Username": "b",
       "USERNAME": "c")"),
       "c", 0},
      {"a bad folded value loses to the exact one", OneUser(R"("UID": "bad", "uid": 1)"), "", 1},
      {"escaped name matches exactly", OneUser(R"("UID": 2, "\u0075id": 3)"), "", 3},
      {"unknown members of every kind and depth",
       OneUser(R"("x": [[[{"a": [1, {"b": null}], "c": {}}]], [], {}], "y": 1e300, "z": true,
                  "w": "\ud83d\ude00\n", "v": null, "u": -0.5e-3, "username": "a", "uid": 9)"),
       "a", 9},
      {"a member named like a field of another record", OneUser(R"("email": 7, "name": [],
       "posix_groups": {}, "username": "a")"),
       "a", 0},
  };
  for (const auto& c : cases) {
    auto got = DecodePosixUsers(c.body);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    ASSERT_EQ(got->posix_users.size(), 1u) << c.name;
    EXPECT_EQ(got->posix_users[0].username, c.username) << c.name;
    EXPECT_EQ(got->posix_users[0].uid, c.uid) << c.name;
  }
}

// A later value replaces an earlier one completely; nothing is merged. The first "posix_users"
// holds a null entry, which would fail the body if it counted.
TEST(DecodePosixUsersRules, RepeatedRecordsAndListsAreReplacedWhole) {
  auto got = DecodePosixUsers(R"({"posix_users": [null], "posix_users": [{
      "user": {"active": true, "emails": [{"email": "old@x.io", "primary": true}]},
      "user": {"groups": [{"posix_groups": [{"name": "dev", "gid": 1}]}]},
      "user": {"groups": [{"posix_groups": [{"name": "ops", "gid": 2}],
                           "posix_groups": [{"gid": 3, "GID": 4}]}]}}]})");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->posix_users.size(), 1u);
  const User& user = got->posix_users[0].user;
  // The first "user" set active and an email; the last one names neither, so both are at their
  // defaults.
  EXPECT_FALSE(user.active);
  EXPECT_TRUE(user.emails.empty());
  ASSERT_EQ(user.groups.size(), 1u);
  ASSERT_EQ(user.groups[0].posix_groups.size(), 1u);
  // The second "posix_groups" wins over the one with "ops", so the name is empty, and inside its
  // entry "GID": 4 comes after "gid": 3.
  EXPECT_EQ(user.groups[0].posix_groups[0].name, "");
  EXPECT_EQ(user.groups[0].posix_groups[0].gid, 4);
}

// Failures rank by the order in which the reference looks fields up. In the first case "uid": -1
// stands first in the body, yet "username" is looked up before "uid", so its wrong type is the one
// reported.
TEST(DecodePosixUsersRules, ReportsTheFailureADocumentLookupMeetsFirst) {
  // An empty expected text marks a syntax failure, whose wording is compared with the document
  // reading's own instead of being spelled out here.
  const std::pair<std::string, std::string> cases[] = {
      // Fields are checked in the record's order, not the body's.
      {OneUser(R"("uid": -1, "username": 7)"),
       R"(json: cannot unmarshal number into "username" of type string)"},
      {OneUser(R"("username": 7, "user": {"groups": [null]})"),
       R"(null entry in "groups" at index 0)"},
      {OneUser(R"("user": {"groups": [{}], "emails": [{"primary": 1}]})"),
       R"(json: cannot unmarshal number into "primary" of type bool)"},
      // The first failing entry of a list.
      {R"({"posix_users": [{"uid": 1.5}, {"username": []}]})",
       R"(json: cannot unmarshal number 1.5 into "uid" of type uint32)"},
      // A repeated member keeps the failure of its last value.
      {OneUser(R"("uid": 1, "uid": true)"),
       R"(json: cannot unmarshal bool into "uid" of type unsigned integer)"},
      {OneUser(R"("uid": 1, "UID": "1")"),
       R"(json: cannot unmarshal string into "uid" of type unsigned integer)"},
      // Numbers are written as the document would write them.
      {OneUser(R"("uid": 18446744073709551616)"),
       R"(json: cannot unmarshal number 1.8446744073709552e+19 into "uid" of type uint32)"},
      {OneUser(R"("uid": 1e2)"),
       R"(json: cannot unmarshal number 100.0 into "uid" of type uint32)"},
      {OneUser(R"("user": {"groups": [{"posix_groups": [{"gid": -2147483649}]}]})"),
       R"(json: cannot unmarshal number -2147483649 into "gid" of type int32)"},
      // Bad syntax anywhere outranks every other failure.
      {R"({"posix_users": [{"uid": "x"}], })", ""},
      {R"({"posix_users": [{"uid": "x"}]} [)", ""},
      {R"({"posix_users": [{"x": 1e999}]})", ""},
      {"\xEF\xBB{}", ""},
  };
  for (const auto& [body, want] : cases) {
    auto got = DecodePosixUsers(body);
    ASSERT_FALSE(got.ok()) << body;
    if (want.empty()) {
      EXPECT_EQ(got.error().Text().rfind("invalid JSON: ", 0), 0u)
          << body << ": " << got.error().Text();
      auto doc = DecodePosixUsersFromDocument(body);
      ASSERT_FALSE(doc.ok()) << body;
      EXPECT_EQ(got.error().Text(), doc.error().Text()) << body;
    } else {
      EXPECT_EQ(got.error().Text(), want) << body;
    }
  }
}

// An unknown member is skipped whatever its depth, so skipping must not take a stack frame per
// level: at 100000 levels that could exhaust the stack.
TEST(DecodePosixUsersRules, DeeplyNestedUnknownValue) {
  const size_t depth = 100000;
  std::string body = R"({"posix_users": [{"x": )" + std::string(depth, '[') +
                     std::string(depth, ']') + R"(, "username": "a"}]})";
  auto got = DecodePosixUsers(body);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->posix_users[0].username, "a");

  // Removes one of the closing brackets. The other 99999 leave the outermost array of "x" open, so
  // "username" is read as an element and the colon after it is bad syntax.
  body.erase(body.find(']'), 1);
  got = DecodePosixUsers(body);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text().rfind("invalid JSON: ", 0), 0u) << got.error().Text();
}

// The same records, or the same error text.
void ExpectSameResult(const base::Result<PosixUsers>& got, const base::Result<PosixUsers>& want,
                      const std::string& body) {
  ASSERT_EQ(got.ok(), want.ok()) << testing::PrintToString(body) << ": "
                                 << (got.ok() ? want.error().Text() : got.error().Text());
  if (got.ok()) {
    ASSERT_EQ(DescribePosixUsers(*got), DescribePosixUsers(*want)) << testing::PrintToString(body);
  } else {
    ASSERT_EQ(got.error().Text(), want.error().Text()) << testing::PrintToString(body);
  }
}

// Every reading of `body`: whole, in windows of every user, and by the
// document.
void ExpectAgreement(const std::string& body) {
  auto got = DecodePosixUsers(body);
  // The windowed reading is compared even for bodies with clashing names, because it must follow
  // the same last-member rule as the whole reading; only the document lookup may choose
  // differently.
  ExpectSameResult(DecodePosixUsersInWindows(body, 1), got, body);
  if (HasNamesEqualWithoutCase(body)) return;
  ExpectSameResult(got, DecodePosixUsersFromDocument(body), body);
}

// At each position a seed is cut short, loses a byte, gains a string from the table or has a byte
// replaced by one. The body may stay valid, get a type failure or lose its syntax; the readings
// must agree in each case.
TEST(DecodePosixUsersRules, AgreesWithTheDocumentOnDamagedBodies) {
  // The second seed has "UID", "uid" and "Uid" in one object, so while two of those survive it is
  // compared only between the whole and windowed readings. The third has no such clash, which lets
  // names in other case reach the document comparison as well.
  const std::string seeds[] = {
      R"({"posix_users": [{"user": {"display_name": "A", "active": true, "emails": [{"email":)"
      R"( "a@x", "primary": true}], "groups": [{"posix_groups": [{"name": "g", "gid": -5,)"
      R"( "managed": true}]}]}, "username": "ana", "uid": 7, "gid": 8, "shell": "/bin/sh",)"
      R"( "home_dir": "/h"}, null]})",
      R"({"Posix_Users": [{"UID": 1, "uid": 2, "Uid": 3, "x": {"y": [1.5e3, -0, "\u00e9"]}}]})",
      R"({"Posix_Users": [{"UID": 1, "Username": "a", "x": {"y": [1.5e3, -0, "\u00e9"]}}]})",
      R"({"posix_users": [{"username": "\ud83d\ude00\t\"", "gid": 4294967295, "uid": 0}]})",
      "\xEF\xBB\xBF {\"posix_users\": [{\"user\": null, \"username\": "
      "\"\xC3\xA9\xE2\x82\xAC\"}]}\n",
      R"([{"posix_users": []}, true, false, null, 12345678901234567890123])",
  };
  // The NUL is built by count, since a string made from a literal would end at it and be empty.
  const std::string bytes[] = {"\"",
                               "{",
                               "}",
                               "[",
                               "]",
                               ",",
                               ":",
                               "n",
                               "0",
                               "-",
                               "\\",
                               " ",
                               std::string(1, '\0'),
                               "\xC3",
                               "\xED\xA0\x80",
                               "x",
                               ".",
                               "e",
                               "1",
                               "null",
                               "\"u\"",
                               "[]",
                               "{}",
                               "\\udc00",
                               "\\ud800",
                               "\x01",
                               "\xF4\x90\x80\x80"};
  size_t bodies = 0;
  for (const std::string& seed : seeds) {
    ExpectAgreement(seed);
    // The last round, with i at the end, takes the whole seed again and appends each string; no
    // byte is left there to drop or replace, hence the checks on i.
    for (size_t i = 0; i <= seed.size(); ++i) {
      ExpectAgreement(seed.substr(0, i));
      if (i < seed.size()) ExpectAgreement(seed.substr(0, i) + seed.substr(i + 1));
      for (const std::string& b : bytes) {
        ExpectAgreement(seed.substr(0, i) + b + seed.substr(i));
        if (i < seed.size()) ExpectAgreement(seed.substr(0, i) + b + seed.substr(i + 1));
        bodies += 2;
      }
      // A fatal assertion in a helper returns from that helper only, so the loop has to stop
      // itself; otherwise it would run on through the remaining bodies.
      if (HasFatalFailure()) return;
    }
  }
  // Guards against the loops shrinking to nothing: 27 strings add 54 at each position, so 186
  // positions pass the bound.
  EXPECT_GT(bodies, 10000u);
}

// A body of `count` users, each about 250 bytes; `user(i)` may replace the
// text of user i.
std::string LongBody(int count, const std::function<std::string(int)>& user) {
  std::string body = R"({"posix_users": [)";
  for (int i = 0; i < count; ++i) {
    // The separator is three bytes before every seventh user and two before the others, so users
    // do not start at evenly spaced offsets.
    if (i > 0) body += i % 7 == 0 ? ",\n " : ", ";
    // An empty function, like an empty result, selects the standard text, so a case can't ask for
    // an empty entry.
    std::string text = user ? user(i) : "";
    if (text.empty()) {
      const std::string n = std::to_string(i);
      text = R"({"user": {"display_name": "User )" + n +
             R"(", "active": true, "emails": [{"email": "u)" + n +
             R"(@example.com", "primary": true}], "groups": [{"posix_groups": [{"name": "g)" + n +
             R"(", "gid": )" + n + R"(, "managed": true}]}]}, "username": "user)" + n +
             R"(", "uid": )" + n + R"(, "shell": "/bin/sh", "home_dir": "/home/u)" + n + R"("})";
    }
    body += text;
  }
  return body + "]}";
}

TEST(DecodePosixUsersRules, LongListsReadAsTheDocumentDoes) {
  // Several megabytes: the list is read in windows, and a failure in one
  // window must weigh as it would anywhere in the body.
  constexpr int kUsers = 16000;
  const struct {
    const char* name;
    std::function<std::string(int)> user;
  } cases[] = {
      {"every user read", nullptr},
      {"a wrong type late in the list",
       [](int i) { return i == 12000 ? std::string(R"({"uid": "x"})") : ""; }},
      {"the first failure wins",
       [](int i) {
         if (i == 100) return std::string(R"({"uid": -1})");
         if (i == 15000) return std::string(R"({"gid": "x"})");
         return std::string();
       }},
      {"bad syntax at the end outranks an early failure",
       [](int i) {
         // The trailing comma makes the whole document unparsable, so the range failure of user
         // 100 must give way to it although it stands much earlier.
         if (i == 100) return std::string(R"({"uid": -1})");
         if (i == 15000) return std::string(R"({"uid": 1,})");
         return std::string();
       }},
      {"invalid UTF-8 far in",
       [](int i) { return i == 9000 ? std::string("{\"username\": \"\xC3\"}") : ""; }},
      {"an entry that is no object", [](int i) { return i == 9000 ? "null" : ""; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = LongBody(kUsers, c.user);
    // 3 << 20 is 3145728 bytes, which 16000 users exceed once they average 197 bytes; a much
    // smaller body might not be split into windows.
    ASSERT_GT(body.size(), size_t{3} << 20);
    ExpectAgreement(body);
    ExpectSameResult(DecodePosixUsersInWindows(body, 0), DecodePosixUsers(body), body);

    // The in-place call takes a mutable string, so it gets a copy, which must still match the
    // original afterwards, also in the cases that fail.
    std::string in_place = body;
    auto got = DecodePosixUsersInPlace(&in_place);
    EXPECT_EQ(in_place, body);
    if (c.user == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      ASSERT_EQ(got->posix_users.size(), size_t{kUsers});
      // The last name is "user15999"; finding it at the back shows that the list was read to its
      // end.
      EXPECT_EQ(got->posix_users.back().username, "user" + std::to_string(kUsers - 1));
    }
  }
}

}  // namespace
}  // namespace trel::userlist
