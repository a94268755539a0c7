/*
 * Checks how access data documents become snapshots, whether they come from a stream, a descriptor
 * or a path. Small documents are written as literals and read with ReadText, while larger ones are
 * built from profiles and pass through the writer first. Snapshot::Read serves as the reference:
 * ReadFd must give the same content and the same error text for each document in a shared list.
 * Dump turns a snapshot into text so that two can be compared whole. The last tests cover very
 * large accounts, file handling and memory use.
 */
#include "accessjournal/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accessjournal/fixture.h"
#include "base/file.h"
#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace trel::accessjournal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Hands back the result unchecked, unlike SnapshotOf, so that tests of bad input can look at the
// error.
base::Result<Snapshot> ReadText(const std::string& text) {
  std::istringstream in(text);
  return Snapshot::Read(in);
}

TEST(Snapshot, ReadsAccountsOncePerNameInNameOrder) {
  accessfile::HostData d;
  // The groups are out of order and name ops twice; the account must list them sorted and once
  // each.
  d.users.push_back(Profile("zed", 9, {"ops", "audio", "ops"}));
  d.users.push_back(Profile("amy", 1));
  d.users.push_back(Profile("amy", 7));  // a repeated name: the first describes the account
  // zed is in both lists and must come out as one account with sudo set, not as two.
  d.sudoers.push_back(Profile("zed", 9));
  d.sudoers.push_back(Profile("root2", 0));  // a sudoer without a login profile
  // A profile whose primary account is not the first one.
  accessfile::LoginProfile two = Profile("secondary", 5);
  two.posix_accounts.front().primary = false;
  accessfile::PosixAccount primary = Profile("mia", 6).posix_accounts.front();
  // The profile now holds a non-primary account named secondary, uid 5, followed by the primary
  // one, mia, uid 6. The snapshot must take mia, so neither the first account nor the profile's
  // own name decides.
  two.posix_accounts.push_back(primary);
  d.users.push_back(two);
  d.groups = std::vector<accessfile::Group>{{"ops", 3002}, {"audio", 29}};

  const Snapshot s = SnapshotOf(d);
  // This counts login profiles, repeats included: zed, amy, amy and secondary. The size below is
  // also 4 but counts distinct accounts from both lists: amy, mia, root2 and zed.
  EXPECT_EQ(s.users(), 4u);
  EXPECT_EQ(s.sudoers(), 2u);
  ASSERT_EQ(s.size(), 4u);
  std::vector<std::string> names;
  for (size_t i = 0; i < s.size(); ++i) names.emplace_back(s.account(i).name);
  EXPECT_THAT(names, ElementsAre("amy", "mia", "root2", "zed"));
  EXPECT_EQ(s.account(0).uid, 1u);
  EXPECT_FALSE(s.account(0).sudo);
  EXPECT_EQ(s.account(1).uid, 6u);
  EXPECT_TRUE(s.account(2).sudo);
  const Snapshot::Account zed = s.account(3);
  EXPECT_TRUE(zed.sudo);
  EXPECT_EQ(zed.home, "/home/zed");
  EXPECT_EQ(zed.shell, "/bin/bash");
  EXPECT_THAT(zed.groups, ElementsAre("audio", "ops"));
  ASSERT_EQ(s.groups().size(), 2u);
  EXPECT_EQ(s.groups()[0].name, "audio");
  EXPECT_EQ(s.groups()[1].gid, 3002u);
}

TEST(Snapshot, SkipsMembersItDoesNotKnow) {
  // The loginProfiles inside "extra" has a known name at the wrong depth, so x must be neither
  // counted nor kept. The profile without accounts does count as a user, which gives 2 users but 1
  // account. A null in place of the groups list is accepted.
  base::Result<Snapshot> s = ReadText(
      R"({"extra": {"loginProfiles": [{"posixAccounts": [{"username": "x"}]}]},
          "loginProfiles": [{"name": "a", "more": [1, {"a": null}],
            "posixAccounts": [{"username": "a", "uid": 5, "groups": ["g"], "x": [[]]}]},
            {"name": "noaccounts", "posixAccounts": []}],
          "sudoers": [], "groups": null})");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->users(), 2u);
  ASSERT_EQ(s->size(), 1u);
  EXPECT_EQ(s->account(0).name, "a");
  EXPECT_EQ(s->account(0).uid, 5u);
  EXPECT_THAT(s->account(0).groups, ElementsAre("g"));
}

TEST(Snapshot, RejectsDocumentsItCannotRead) {
  // 4294967296 is 2^32, one more than a uid can hold. Syntax errors are matched by their prefix
  // alone, so the parser's own wording after it is left open.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "invalid access data: "},
      {R"({"loginProfiles": [)", "invalid access data: "},
      {R"({"loginProfiles": [{"posixAccounts": [{"uid": 4294967296}]}]})",
       "invalid access data: uid is not an unsigned 32-bit number"},
      {R"({"loginProfiles": [{"posixAccounts": [{"gid": -1}]}]})",
       "invalid access data: gid is not an unsigned 32-bit number"},
      {R"({"groups": [{"name": "g", "gid": 1.5}]})",
       "invalid access data: gid is not an unsigned 32-bit number"},
  };
  for (const auto& c : cases) {
    base::Result<Snapshot> s = ReadText(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_THAT(s.error().Text(), HasSubstr(c.want)) << c.text;
  }
}

// A snapshot in words, to compare two whole.
std::string Dump(const Snapshot& s) {
  // The counts come first, on a line of their own. A snapshot without accounts and groups
  // therefore dumps to this line alone, which the comparison of ReadFd's counts relies on.
  std::string out =
      "users " + std::to_string(s.users()) + " sudoers " + std::to_string(s.sudoers()) + "\n";
  for (size_t i = 0; i < s.size(); ++i) {
    const Snapshot::Account a = s.account(i);
    out += std::string(a.name) + " " + std::to_string(a.uid) + " " + std::to_string(a.gid) + " " +
           std::string(a.home) + " " + std::string(a.shell) + (a.sudo ? " sudo" : "") + " [";
    for (std::string_view g : a.groups) out += std::string(g) + ",";
    out += "]\n";
  }
  for (const Snapshot::Group& g : s.groups()) out += g.name + "=" + std::to_string(g.gid) + "\n";
  return out;
}

// ReadFd reads with its own reader and words errors with Read's parser: the
// two agree on every text, cut into pieces anywhere.
TEST(Snapshot, ReadFdAgreesWithTheParser) {
  // Names with a quote, a backslash, a tab, a control character and UTF-8 sequences of two to four
  // bytes, so that small pieces end inside escapes and characters.
  accessfile::HostData written;
  written.users.push_back(Profile("q\"uote\\d", 1, {"g\xc3\xa9", "tab\t"}));
  written.users.push_back(Profile("\xe2\x82\xac", 2, {"\xf0\x9f\x98\x80"}));
  written.sudoers.push_back(Profile("q\"uote\\d", 1));
  written.groups = std::vector<accessfile::Group>{{"g\xc3\xa9", 7}, {"\x01", 8}};
  const std::string cases[] = {
      accessfile::Marshal(written),
      // Shapes the writer never makes but the reader takes as the parser
      // does: repeated members, containers where others are expected,
      // documents that are no object.
      R"({"loginProfiles": [{"posixAccounts": [{"username": "a", "username": "b", "uid": 3,
          "groups": ["x"], "groups": ["y"], "primary": 1}, {"username": "c", "primary": true}]}],
          "loginProfiles": [{"posixAccounts": {"k": {"username": "o", "uid": -0}}}]})",
      R"({"sudoers": [{"posixAccounts": [{"username": "s", "groups": {"a": "g1", "b": ["g2"]},
          "gid": 4294967295, "more": [-1, 1.5e300, {"uid": -1}]}]}], "groups": [{"gid": 2}]})",
      R"({"groups": [{"name": "a", "gid": 1}, {"name": "a", "gid": 2}, {"name": 5}], "x": [[[{}]]]})",
      "\"abc\"",
      "[]",
      " 17 ",
      R"({"x": [1e-400, 1.7e308, -0.0], "loginProfiles": [{"posixAccounts": [{"uid": 7}]}]})",
      "\xef\xbb\xbf{\"loginProfiles\": [{\"posixAccounts\": [{\"username\": \"bom\"}]}]}",
      // Errors: the parser's words, or the member that does not fit.
      "",
      "{\"loginProfiles\": [}",
      "{\"loginProfiles\": [{\"posixAccounts\": [{\"username\": \"\xc3\x28\"}]}]}",
      "{\"loginProfiles\": []} x",
      "{\"groups\": [{\"name\": \"\\ud800\", \"gid\": 1}]}",
      R"({"loginProfiles": [{"posixAccounts": [{"uid": -1}]}]} x)",
      R"({"loginProfiles": [{"posixAccounts": [{"gid": 1e2}]}]})",
      R"({"loginProfiles": [{"posixAccounts": [{"uid": 01}]}]})",
      R"({"groups": [{"name": "g", "gid": 4294967296}]})",
      R"({"x": 1e400})",
      R"({"loginProfiles": [{"posixAccounts": [{"uid": -1e400}]}]})",
      "{\"x\": " + std::string(400, '9') + "}",
  };
  testing::TempDir dir;
  const std::string file = dir.File("access.json");
  for (const std::string& text : cases) {
    std::istringstream in(text);
    // The expected result comes from Read, not from a table, so a new case needs only its text,
    // whether it is valid or not.
    const base::Result<Snapshot> want = Snapshot::Read(in);
    ASSERT_TRUE(base::WriteFile(file, text, 0644).ok());
    base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // One byte at a time cuts every token, 7 cuts at shifting places, and 65536 takes each text in
    // one read. The descriptor is read six times and never rewound here, so ReadFd has to start at
    // the first byte whatever the offset.
    for (size_t piece : {1, 7, 65536}) {
      const base::Result<Snapshot> got =
          Snapshot::ReadFd(fd.get(), Snapshot::Detail::kAccounts, piece);
      // Counts alone: the same counts and errors, no account kept.
      const base::Result<Snapshot> counts =
          Snapshot::ReadFd(fd.get(), Snapshot::Detail::kCounts, piece);
      // Both results must agree with the reference on success before the branches below take a
      // value or an error from them.
      ASSERT_EQ(got.ok(), want.ok()) << piece << ": " << text;
      ASSERT_EQ(counts.ok(), want.ok()) << piece << ": " << text;
      if (want.ok()) {
        EXPECT_EQ(Dump(*got), Dump(*want)) << piece << ": " << text;
        EXPECT_EQ(Dump(*counts), "users " + std::to_string(want->users()) + " sudoers " +
                                     std::to_string(want->sudoers()) + "\n")
            << piece << ": " << text;
      } else {
        EXPECT_EQ(got.error().Text(), want.error().Text()) << piece << ": " << text;
        EXPECT_EQ(counts.error().Text(), want.error().Text()) << piece << ": " << text;
      }
    }
  }
}

TEST(Snapshot, ReadFdSaysWhenReadFails) {
  testing::TempDir dir;
  // A directory can be opened for reading, but read on it fails with EISDIR, so the error comes
  // from the read and not from the open.
  base::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const base::Result<Snapshot> s = Snapshot::ReadFd(fd.get());
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Text(), HasSubstr("read: "));
}

// An account whose text is larger than the snapshot's pieces of text.
TEST(Snapshot, KeepsAccountsOfAnySize) {
  accessfile::HostData d;
  d.users.push_back(Profile("b", 1));
  accessfile::LoginProfile large = Profile("a", 2);
  // The home directory takes 3 * 2^20 + 1 = 3145729 bytes. The large account stands between b and
  // c in the document, and their homes are checked afterwards to show that it did not disturb its
  // neighbours.
  large.posix_accounts.front().home_dir = "/" + std::string(3 << 20, 'h');
  for (int i = 0; i < 200000; ++i) large.posix_accounts.front().groups.push_back(std::to_string(i));
  d.users.push_back(large);
  d.users.push_back(Profile("c", 3));
  const Snapshot s = SnapshotOf(d);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s.account(0).home.size(), (3u << 20) + 1);
  EXPECT_EQ(s.account(0).groups.size(), 200000u);
  // Groups are sorted as text, and "0" comes before every other number written without leading
  // zeros.
  EXPECT_EQ(s.account(0).groups.front(), "0");
  EXPECT_EQ(s.account(1).home, "/home/b");
  EXPECT_EQ(s.account(2).home, "/home/c");
}

TEST(Snapshot, ReadsFilesNotLinks) {
  testing::TempDir dir;
  const std::string file = dir.File("access.json");
  // A file that does not exist is no error: the result is ok and holds no snapshot, so callers
  // must check both levels.
  base::Result<std::optional<Snapshot>> missing = Snapshot::ReadFile(file);
  ASSERT_TRUE(missing.ok()) << missing.error().Text();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(base::WriteFile(file, accessfile::Marshal({{Profile("a", 1)}, {}, {}}), 0644).ok());
  base::Result<std::optional<Snapshot>> read = Snapshot::ReadFile(file);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->size(), 1u);

  // The link points to the file that was just read successfully, so only its being a link can
  // cause the failure.
  ASSERT_EQ(::symlink(file.c_str(), dir.File("link").c_str()), 0);
  base::Result<std::optional<Snapshot>> link = Snapshot::ReadFile(dir.File("link"));
  ASSERT_FALSE(link.ok());
  EXPECT_THAT(link.error().Text(), HasSubstr("open " + dir.File("link")));
}

// The snapshot of a large file stays compact: well under what the file's
// text takes, so that two of them beside a sync stay small.
TEST(Snapshot, StaysCompactAtLargeSizes) {
  accessfile::HostData d;
  constexpr size_t kUsers = 100000;
  for (size_t i = 0; i < kUsers; ++i) {
    d.users.push_back(Profile("user" + std::to_string(i), static_cast<uint32_t>(10000 + i),
                              {"developers", "staff"}));
  }
  const std::string text = accessfile::Marshal(d);
  d = {};
  std::istringstream in(text);
  base::Result<Snapshot> s = Snapshot::Read(in);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->size(), kUsers);
  // Every account whole, wherever its text fell.
  for (size_t i = 0; i < s->size(); ++i) {
    const Snapshot::Account a = s->account(i);
    ASSERT_EQ(a.home, "/home/" + std::string(a.name));
    // Accounts come in name order, where user10 precedes user2, so the index does not give the
    // uid. It is worked out from the name instead: user123 must have uid 10123.
    ASSERT_EQ(a.uid, 10000 + std::stoul(std::string(a.name.substr(4))));
    ASSERT_THAT(a.groups, ElementsAre("developers", "staff"));
  }
  // For 100000 accounts this allows less than 5000000 bytes, or 50 for each account on average.
  // The next check ties the size to the document: it must stay under a quarter of the text.
  EXPECT_LT(s->MemoryBytes(), 50 * kUsers) << "file bytes: " << text.size();
  EXPECT_LT(s->MemoryBytes() * 4, text.size());
}

}  // namespace
}  // namespace trel::accessjournal
