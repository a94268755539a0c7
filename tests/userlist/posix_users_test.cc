/*
 * Decodes small hand-written bodies and compares the records, or the exact error text, with what
 * is expected. The cases cover a fully filled user, absent and null values, names in other case,
 * and bodies where one bad value fails the whole call. A last test runs the decoder on a caller's
 * own buffer, which must keep its text and end up with spare room behind it.
 */
#include "userlist/posix_users.h"

#include <string>

#include <gtest/gtest.h>

namespace trel::userlist {
namespace {

// The values checked below differ from an empty string, zero or false, so a field that was skipped
// can't pass. The unknown "extra" member must not disturb its neighbours.
TEST(DecodePosixUsers, ReadsEveryField) {
  auto got = DecodePosixUsers(R"({
    "posix_users": [{
      "user": {
        "display_name": "Ana Lima", "given_name": "Ana", "family_name": "Lima",
        "active": true,
        "emails": [{"email": "a@x.io", "primary": false}, {"email": "ana@x.io", "primary": true}],
        "groups": [{"posix_groups": [{"name": "dev", "gid": -1, "managed": true}]}]
      },
      "username": "ana", "uid": 4294967295, "gid": 1001,
      "shell": "/bin/zsh", "home_dir": "/srv/ana", "extra": {"ignored": [1, 2]}
    }]
  })");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->posix_users.size(), 1u);
  const PosixUser& u = got->posix_users[0];
  EXPECT_EQ(u.username, "ana");
  // 4294967295 is 2^32 - 1, the largest uid that fits; one more is refused, as the gid case in
  // RejectsTheWholeBody shows.
  EXPECT_EQ(u.uid, 4294967295u);
  EXPECT_EQ(u.gid, 1001u);
  EXPECT_EQ(u.shell, "/bin/zsh");
  EXPECT_EQ(u.home_dir, "/srv/ana");
  EXPECT_EQ(u.user.display_name, "Ana Lima");
  EXPECT_EQ(u.user.given_name, "Ana");
  EXPECT_EQ(u.user.family_name, "Lima");
  EXPECT_TRUE(u.user.active);
  ASSERT_EQ(u.user.emails.size(), 2u);
  EXPECT_EQ(u.user.emails[1].email, "ana@x.io");
  EXPECT_TRUE(u.user.emails[1].primary);
  ASSERT_EQ(u.user.groups.size(), 1u);
  ASSERT_EQ(u.user.groups[0].posix_groups.size(), 1u);
  EXPECT_EQ(u.user.groups[0].posix_groups[0].name, "dev");
  // A posix group's gid is signed, so -1 is a valid value here, while -1 as a user's uid is an
  // error.
  EXPECT_EQ(u.user.groups[0].posix_groups[0].gid, -1);
  EXPECT_TRUE(u.user.groups[0].posix_groups[0].managed);
}

// An absent, null or empty "posix_users" gives the same result: no users and no error. A null
// "username" or "user" inside an entry leaves that part empty, but the entry still counts as one
// user.
TEST(DecodePosixUsers, MatchesKeysWithoutCaseAndReadsNullAsEmpty) {
  struct Case {
    const char* body;
    size_t users;
    std::string first_username;
  };
  const Case cases[] = {
      {"{}", 0, ""},
      {"null", 0, ""},
      {R"({"posix_users": null})", 0, ""},
      {R"({"posix_users": []})", 0, ""},
      {R"({"Posix_Users": [{"USERNAME": "bo"}]})", 1, "bo"},
      {R"({"posix_users": [{"username": "exact", "UserName": "folded"}]})", 1, "folded"},
      {R"({"posix_users": [{"username": null, "user": null}]})", 1, ""},
      {R"({"posix_users": [{"user": {"emails": null, "groups": [{"posix_groups": null}]}}]})", 1,
       ""},
  };
  for (const auto& c : cases) {
    auto got = DecodePosixUsers(c.body);
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().Text();
    ASSERT_EQ(got->posix_users.size(), c.users) << c.body;
    if (c.users > 0) {
      EXPECT_EQ(got->posix_users[0].username, c.first_username) << c.body;
    }
  }
}

// One bad value fails the call even after good entries: [{"username": "a"}, null] yields the error
// for index 1, not a list of one. Some numbers sit just outside their range: 4294967296 is 2^32
// and 2147483648 is 2^31.
TEST(DecodePosixUsers, RejectsTheWholeBody) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"posix_users\": [", "unexpected end of JSON input"},
      {"[]", R"(json: cannot unmarshal array into "PosixUsers" of type object)"},
      {R"({"posix_users": {}})",
       R"(json: cannot unmarshal object into "posix_users" of type array)"},
      {R"({"posix_users": ["bo"]})",
       R"(json: cannot unmarshal string into "posix_users" of type object)"},
      {R"({"posix_users": [{"uid": -1}]})",
       R"(json: cannot unmarshal number -1 into "uid" of type uint32)"},
      {R"({"posix_users": [{"gid": 4294967296}]})",
       R"(json: cannot unmarshal number 4294967296 into "gid" of type uint32)"},
      {R"({"posix_users": [{"uid": 1.5}]})",
       R"(json: cannot unmarshal number 1.5 into "uid" of type uint32)"},
      {R"({"posix_users": [{"uid": "7"}]})",
       R"(json: cannot unmarshal string into "uid" of type unsigned integer)"},
      {R"({"posix_users": [{"username": 7}]})",
       R"(json: cannot unmarshal number into "username" of type string)"},
      {R"({"posix_users": [{"user": []}]})",
       R"(json: cannot unmarshal array into "user" of type object)"},
      {R"({"posix_users": [{"user": {"active": "yes"}}]})",
       R"(json: cannot unmarshal string into "active" of type bool)"},
      {R"({"posix_users": [{"user": {"groups": [{"posix_groups": [{"gid": 2147483648}]}]}}]})",
       R"(json: cannot unmarshal number 2147483648 into "gid" of type int32)"},
      {R"({"posix_users": [{"username": "a"}, null]})",
       R"(null entry in "posix_users" at index 1)"},
      {R"({"posix_users": [{"user": {"emails": [null]}}]})",
       R"(null entry in "emails" at index 0)"},
      {R"({"posix_users": [{"user": {"groups": [null]}}]})",
       R"(null entry in "groups" at index 0)"},
      {R"({"posix_users": [{"user": {"groups": [{"posix_groups": [{}, null]}]}}]})",
       R"(null entry in "posix_groups" at index 1)"},
  };
  for (const auto& [body, want] : cases) {
    auto got = DecodePosixUsers(body);
    ASSERT_FALSE(got.ok()) << body;
    EXPECT_EQ(got.error().Text(), want) << body;
  }
}

TEST(DecodePosixUsers, InPlaceLeavesTheTextAndGrowsOnlyWhenShort) {
  const std::string text = R"({"posix_users": [{"username": "ana", "uid": 7}]} )";
  // The three amounts stand for a buffer with no spare room requested, with just enough and with
  // more than enough. Enlarging a string may move it, so pointers taken into it before the call
  // must not be used afterwards.
  for (size_t spare : {size_t{0}, kBodyPadding, 4 * kBodyPadding}) {
    std::string body;
    // Capacity is requested before the text is assigned, since constructing the string from the
    // text would leave its spare room to the library.
    body.reserve(text.size() + spare);
    body = text;
    auto got = DecodePosixUsersInPlace(&body);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(got->posix_users.size(), 1u);
    EXPECT_EQ(got->posix_users[0].username, "ana");
    EXPECT_EQ(body, text);
    EXPECT_GE(body.capacity(), text.size() + kBodyPadding);
  }

  // A failure must carry the same text as DecodePosixUsers gives for this body.
  std::string bad = R"({"posix_users": [{"uid": "7"}]})";
  auto got = DecodePosixUsersInPlace(&bad);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            R"(json: cannot unmarshal string into "uid" of type unsigned integer)");
}

}  // namespace
}  // namespace trel::userlist
