/*
 * Checks how decoded user lists become login profiles and group entries. Each test takes JSON
 * through the real decoder and compares the converted result. The first covers the fields of a
 * single account, through both convert and ConvertUserInto; the second covers input order and
 * empty input; the last goes through MakeHostData to see which group keeps a shared id and how the
 * groups are sorted.
 */
#include "sync/convert.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sync/sync.h"

namespace trel::sync {
namespace {

userlist::PosixUsers Decode(const std::string& body) {
  auto got = userlist::DecodePosixUsers(body);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a good result. A failure does not stop the test; the caller gets an empty list.
  EXPECT_TRUE(got.ok()) << body << ": " << got.error().Text();
  return got.ok() ? *got : userlist::PosixUsers{};
}

// Builds the expected account. The gid is copied from uid, so the JSON of a case must give both
// the same number.
accessfile::PosixAccount Account(std::string username, uint32_t uid, std::string home,
                                 std::string shell, std::string email = "",
                                 std::vector<std::string> groups = {}) {
  accessfile::PosixAccount a;
  a.primary = true;
  a.username = std::move(username);
  a.uid = uid;
  a.gid = uid;
  a.home_dir = std::move(home);
  a.shell = std::move(shell);
  a.email = std::move(email);
  a.groups = std::move(groups);
  return a;
}

TEST(Convert, MakesOneProfileWithOneAccountPerUser) {
  struct Case {
    const char* name;
    std::string users;
    accessfile::PosixAccount want;
  };
  // A missing home becomes /home/ plus the username, so "bo" gives /home/bo and an empty name
  // gives /home/; a missing shell becomes /bin/bash. Of two primary addresses the earlier wins,
  // and with none marked primary the e-mail stays empty rather than taking the first. The last
  // case collects four names from three directory groups, the empty one adding nothing.
  const Case cases[] = {
      {"home and shell given",
       R"({"posix_users": [{"username": "ana", "uid": 7, "gid": 7, "home_dir": "/srv/a",
           "shell": "/bin/zsh"}]})",
       Account("ana", 7, "/srv/a", "/bin/zsh")},
      {"missing home and shell", R"({"posix_users": [{"username": "bo", "uid": 8, "gid": 8}]})",
       Account("bo", 8, "/home/bo", "/bin/bash")},
      {"empty username", R"({"posix_users": [{"uid": 9, "gid": 9}]})",
       Account("", 9, "/home/", "/bin/bash")},
      {"second e-mail primary",
       R"({"posix_users": [{"username": "c", "uid": 1, "gid": 1, "user": {"emails": [
           {"email": "first@x.io"}, {"email": "second@x.io", "primary": true},
           {"email": "third@x.io", "primary": true}]}}]})",
       Account("c", 1, "/home/c", "/bin/bash", "second@x.io")},
      {"no primary e-mail",
       R"({"posix_users": [{"username": "d", "uid": 2, "gid": 2, "user": {"emails": [
           {"email": "first@x.io"}]}}]})",
       Account("d", 2, "/home/d", "/bin/bash")},
      {"group names of every directory group, duplicates and unmanaged kept",
       R"({"posix_users": [{"username": "e", "uid": 3, "gid": 3, "user": {"groups": [
           {"posix_groups": [{"name": "dev", "gid": 10, "managed": true}, {"name": "", "gid": 11}]},
           {"posix_groups": []},
           {"posix_groups": [{"name": "dev", "gid": 10, "managed": true}, {"name": "local", "gid": 12}]}
         ]}}]})",
       Account("e", 3, "/home/e", "/bin/bash", "", {"dev", "", "dev", "local"})},
  };
  for (const auto& c : cases) {
    GroupMap groups;
    std::vector<accessfile::LoginProfile> got = convert(Decode(c.users).posix_users, groups);
    // Fatal on purpose: the lines below index element 0, which an empty vector does not have.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].name, c.want.username) << c.name;
    ASSERT_EQ(got[0].posix_accounts.size(), 1u) << c.name;
    EXPECT_EQ(got[0].posix_accounts[0], c.want) << c.name;
  }
  // One profile reused from user to user, as a sync converts them, keeps
  // nothing of the user before: each case after every other one.
  for (bool reverse : {false, true}) {
    // Declared outside the inner loop so that its contents survive from one case to the next.
    // Going forward, an account with an e-mail comes before one that expects none; in reverse, the
    // account with four groups comes before one that expects no groups. A field left over from the
    // previous user would fail the comparison.
    accessfile::LoginProfile reused;
    GroupMap groups;
    for (size_t k = 0; k < std::size(cases); ++k) {
      // With six cases, reverse turns k = 0 into index 5 and k = 5 into index 0.
      const auto& c = cases[reverse ? std::size(cases) - 1 - k : k];
      const userlist::PosixUsers users = Decode(c.users);
      ASSERT_EQ(users.posix_users.size(), 1u) << c.name;
      ConvertUserInto(users.posix_users[0], groups, &reused);
      EXPECT_EQ(reused.name, c.want.username) << c.name;
      ASSERT_EQ(reused.posix_accounts.size(), 1u) << c.name;
      EXPECT_EQ(reused.posix_accounts[0], c.want) << c.name;
    }
  }
}

// Repeated usernames are not merged: z, a, z gives three profiles in that order. None of these
// users lists a group, so the map must still be empty at the end.
TEST(Convert, KeepsInputOrderAndEmptyInput) {
  GroupMap groups;
  EXPECT_TRUE(convert({}, groups).empty());
  auto got = convert(Decode(R"({"posix_users": [{"username": "z"}, {"username": "a"},
                                                {"username": "z"}]})")
                         .posix_users,
                     groups);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "z");
  EXPECT_EQ(got[1].name, "a");
  EXPECT_EQ(got[2].name, "z");
  EXPECT_TRUE(groups.empty());
}

TEST(Convert, FirstManagedGroupClaimsTheId) {
  struct Case {
    const char* name;
    std::string users;
    std::string sudoers;
    std::vector<accessfile::Group> want;  // in written order
  };
  // The first managed group met keeps an id, so "second" leaves no entry for 50, while "staff"
  // gets 100 because the unmanaged "users" claims nothing. Users are read before sudoers, so
  // "from-users" holds 7, and "admins" is still added and sorts ahead with 3. Negative ids wrap to
  // unsigned 32-bit values: -1 becomes 4294967295 and -2147483648 becomes 2147483648, so "min"
  // follows "big", where a signed sort would put it first.
  const Case cases[] = {
      {"two users share an id under different names",
       R"({"posix_users": [
           {"user": {"groups": [{"posix_groups": [{"name": "first", "gid": 50, "managed": true}]}]}},
           {"user": {"groups": [{"posix_groups": [{"name": "second", "gid": 50, "managed": true}]}]}}]})",
       "{}",
       {{"first", 50}}},
      {"unmanaged before managed under one id",
       R"({"posix_users": [{"user": {"groups": [{"posix_groups": [
           {"name": "users", "gid": 100}, {"name": "staff", "gid": 100, "managed": true}]}]}}]})",
       "{}",
       {{"staff", 100}}},
      {"only unmanaged groups",
       R"({"posix_users": [{"user": {"groups": [{"posix_groups": [
           {"name": "users", "gid": 100}]}]}}]})",
       "{}",
       {}},
      {"users before sudoers",
       R"({"posix_users": [{"user": {"groups": [{"posix_groups": [
           {"name": "from-users", "gid": 7, "managed": true}]}]}}]})",
       R"({"posix_users": [{"user": {"groups": [{"posix_groups": [
           {"name": "from-sudoers", "gid": 7, "managed": true},
           {"name": "admins", "gid": 3, "managed": true}]}]}}]})",
       {{"admins", 3}, {"from-users", 7}}},
      {"ordered by the written, unsigned id",
       R"({"posix_users": [{"user": {"groups": [{"posix_groups": [
           {"name": "minus-one", "gid": -1, "managed": true},
           {"name": "big", "gid": 2147483647, "managed": true},
           {"name": "zero", "gid": 0, "managed": true},
           {"name": "min", "gid": -2147483648, "managed": true}]}]}}]})",
       "{}",
       {{"zero", 0}, {"big", 2147483647u}, {"min", 2147483648u}, {"minus-one", 4294967295u}}},
  };
  for (const auto& c : cases) {
    accessfile::HostData data = MakeHostData(Decode(c.users), Decode(c.sudoers));
    // With no managed group the field is expected to be absent, not an empty list, so the loop
    // moves on before the optional is dereferenced.
    if (c.want.empty()) {
      EXPECT_FALSE(data.groups.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(data.groups.has_value()) << c.name;
    EXPECT_EQ(*data.groups, c.want) << c.name;
  }
}

}  // namespace
}  // namespace trel::sync
