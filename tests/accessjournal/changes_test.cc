#include "accessjournal/changes.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accessjournal/fixture.h"
#include "base/time_text.h"

namespace trel::accessjournal {
namespace {

using accessfile::Group;
using accessfile::HostData;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<std::string> LinesBetween(const HostData& before, const HostData& after) {
  const Snapshot was = SnapshotOf(before);
  const Snapshot is = SnapshotOf(after);
  return MakeRecord(&was, is).Lines();
}

struct Case {
  const char* name;
  HostData before;
  HostData after;
  std::vector<std::string> want;
};

TEST(Changes, WordsEachChange) {
  auto with = [](accessfile::LoginProfile p, auto edit) {
    edit(p.posix_accounts.front());
    return p;
  };
  const Group dev{"developers", 3001};
  const Group ops{"ops", 3002};
  const Case cases[] = {
      {"nothing changed",
       HostData{{Profile("alice", 2001)}, {}, {}},
       HostData{{Profile("alice", 2001)}, {}, {}},
       {}},
      {"a user granted, another revoked",
       HostData{{Profile("bob", 2002)}, {}, {}},
       HostData{{Profile("alice", 2001)}, {}, {}},
       {"access granted to alice (uid 2001)", "access revoked from bob"}},
      {"sudo granted to a user who had access",
       HostData{{Profile("carol", 2003)}, {}, {}},
       HostData{{Profile("carol", 2003)}, {Profile("carol", 2003)}, {}},
       {"sudo granted to carol"}},
      {"sudo revoked, access kept",
       HostData{{Profile("carol", 2003)}, {Profile("carol", 2003)}, {}},
       HostData{{Profile("carol", 2003)}, {}, {}},
       {"sudo revoked from carol"}},
      {"a new sudoer gains access, sudo and their groups",
       HostData{{}, {}, {}},
       HostData{{Profile("carol", 2003, {"developers"})},
                {Profile("carol", 2003)},
                std::vector<Group>{dev}},
       {"group developers created (gid 3001)", "access granted to carol (uid 2003)",
        "sudo granted to carol", "carol added to group developers"}},
      {"a revoked sudoer loses sudo and their groups",
       HostData{
           {Profile("carol", 2003, {"ops"})}, {Profile("carol", 2003)}, std::vector<Group>{ops}},
       HostData{{}, {}, std::vector<Group>{ops}},
       {"access revoked from carol", "sudo revoked from carol", "carol removed from group ops"}},
      {"memberships: left before joined, each by name",
       HostData{{Profile("alice", 2001, {"ops", "audio"})}, {}, {}},
       HostData{{Profile("alice", 2001, {"developers", "audio", "zeta"})}, {}, {}},
       {"alice removed from group ops", "alice added to group developers",
        "alice added to group zeta"}},
      {"a repeated group name is one membership",
       HostData{{Profile("alice", 2001, {"ops"})}, {}, {}},
       HostData{{Profile("alice", 2001, {"ops", "ops"})}, {}, {}},
       {}},
      {"uid, gid, home and shell changes",
       HostData{{Profile("dave", 2004)}, {}, {}},
       HostData{{with(Profile("dave", 2009),
                      [](accessfile::PosixAccount& a) {
                        a.gid = 100;
                        a.home_dir = "/srv/dave";
                        a.shell = "/bin/zsh";
                      })},
                {},
                {}},
       {"uid of dave changed from 2004 to 2009", "gid of dave changed from 2004 to 100",
        "home of dave changed from /home/dave to /srv/dave",
        "shell of dave changed from /bin/bash to /bin/zsh"}},
      {"e-mail and profile order are not access",
       HostData{{Profile("a", 1), Profile("b", 2)}, {}, {}},
       HostData{
           {Profile("b", 2),
            with(Profile("a", 1), [](accessfile::PosixAccount& x) { x.email = "a@example.com"; })},
           {},
           {}},
       {}},
      {"managed groups created, removed and renumbered",
       HostData{{}, {}, std::vector<Group>{dev, {"old", 3000}}},
       HostData{{}, {}, std::vector<Group>{{"developers", 3009}, ops}},
       {"gid of group developers changed from 3001 to 3009", "group old removed",
        "group ops created (gid 3002)"}},
      {"users in name order whatever the server's order",
       HostData{{}, {}, {}},
       HostData{{Profile("zed", 9), Profile("amy", 1)}, {}, {}},
       {"access granted to amy (uid 1)", "access granted to zed (uid 9)"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(LinesBetween(c.before, c.after), ElementsAreArray(c.want)) << c.name;
  }
}

HostData ManyUsers(size_t n) {
  HostData d;
  for (size_t i = 0; i < n; ++i) {
    d.users.push_back(Profile("u" + std::to_string(1000 + i), static_cast<uint32_t>(1000 + i)));
  }
  return d;
}

TEST(Changes, ShowsAtMostTheLimitThenCountsTheRest) {
  const Snapshot before = SnapshotOf(HostData{});
  const Snapshot after = SnapshotOf(ManyUsers(150));
  const Record r = MakeRecord(&before, after);
  ASSERT_EQ(r.shown.size(), 100u);
  EXPECT_EQ(r.more, 50u);
  const std::vector<std::string> lines = r.Lines();
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines[0], "access granted to u1000 (uid 1000)");
  EXPECT_EQ(lines[99], "access granted to u1099 (uid 1099)");
  EXPECT_EQ(lines[100], "... and 50 more changes");

  // Exactly the limit: no count line.
  const Record exact = MakeRecord(&before, SnapshotOf(ManyUsers(100)));
  EXPECT_EQ(exact.Lines().size(), 100u);
  EXPECT_EQ(exact.more, 0u);
}

TEST(Changes, FirstRecordIsOneInitialLine) {
  HostData d = ManyUsers(3);
  d.sudoers.push_back(Profile("u1000", 1000));
  const Record r = MakeRecord(nullptr, SnapshotOf(d));
  EXPECT_THAT(r.Lines(), ElementsAre("initial access: 3 users, 1 sudoers"));
  EXPECT_FALSE(r.empty());
}

TEST(Changes, JsonLinesCarryTimeHostAndFields) {
  const Snapshot before =
      SnapshotOf(HostData{{Profile("bob", 2002), Profile("dave", 2004)}, {}, {}});
  accessfile::LoginProfile dave = Profile("dave", 2009);
  dave.posix_accounts.front().gid = 2004;
  const Snapshot after =
      SnapshotOf(HostData{{Profile("alice", 2001, {"developers"}), dave}, {}, {}});
  const auto time = *base::ParseRfc3339("2026-12-18T03:00:00Z", true);
  const std::string text = MakeRecord(&before, after).JsonLines(time, "host-1");
  std::vector<nlohmann::json> got;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "every line ends in a newline";
    got.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  const std::vector<nlohmann::json> want = {
      {{"time", "2026-12-18T03:00:00Z"},
       {"host_id", "host-1"},
       {"change", "access granted to alice (uid 2001)"},
       {"event", "access_granted"},
       {"user", "alice"},
       {"uid", 2001}},
      {{"time", "2026-12-18T03:00:00Z"},
       {"host_id", "host-1"},
       {"change", "alice added to group developers"},
       {"event", "group_member_added"},
       {"user", "alice"},
       {"group", "developers"}},
      {{"time", "2026-12-18T03:00:00Z"},
       {"host_id", "host-1"},
       {"change", "access revoked from bob"},
       {"event", "access_revoked"},
       {"user", "bob"}},
      {{"time", "2026-12-18T03:00:00Z"},
       {"host_id", "host-1"},
       {"change", "uid of dave changed from 2004 to 2009"},
       {"event", "uid_changed"},
       {"user", "dave"},
       {"from", 2004},
       {"to", 2009}},
  };
  EXPECT_EQ(got, want);
}

// A grant the host does not serve is recorded as listed, with why; the
// other changes, and grants to served users, stay as they were.
TEST(Changes, GrantsNotServedSayWhy) {
  const Snapshot before = SnapshotOf(HostData{{Profile("bob", 2002)}, {}, {}});
  const Snapshot after =
      SnapshotOf(HostData{{Profile("alice", 2001), Profile("root", 2010, {"developers"})},
                          {Profile("root", 2010)},
                          {}});
  Record r = MakeRecord(&before, after);
  MarkNotServed(&r, [](const std::string& user) {
    return user == "root" ? std::string("name of a local user") : std::string();
  });
  EXPECT_THAT(r.Lines(),
              ElementsAre("access granted to alice (uid 2001)", "access revoked from bob",
                          "access to root (uid 2010) listed but not served: name of a local user",
                          "sudo for root listed but not served: name of a local user",
                          "root listed in group developers but not served: name of a local user"));
  const auto time = *base::ParseRfc3339("2026-12-18T03:00:00Z", true);
  const std::string text = r.JsonLines(time, "h");
  const std::string third = text.substr(0, text.find('\n', text.find("root")));
  const nlohmann::json line = nlohmann::json::parse(third.substr(third.rfind('\n') + 1));
  EXPECT_EQ(line["event"], "access_granted");
  EXPECT_EQ(line["uid"], 2010);
  EXPECT_EQ(line["served"], false);
  EXPECT_EQ(line["reason"], "name of a local user");
  EXPECT_EQ(nlohmann::json::parse(text.substr(0, text.find('\n'))).count("served"), 0u);
}

TEST(Changes, JsonLinesOfTheInitialAndCountLines) {
  const Snapshot after = SnapshotOf(ManyUsers(3));
  const auto time = *base::ParseRfc3339("2026-12-18T03:00:00Z", true);
  const nlohmann::json initial =
      nlohmann::json::parse(MakeRecord(nullptr, after).JsonLines(time, "h"));
  EXPECT_EQ(initial["event"], "initial_access");
  EXPECT_EQ(initial["users"], 3);
  EXPECT_EQ(initial["sudoers"], 0);
  EXPECT_EQ(initial["change"], "initial access: 3 users, 0 sudoers");

  const Snapshot none = SnapshotOf(HostData{});
  const std::string text = MakeRecord(&none, after, 1).JsonLines(time, "h");
  const size_t last = text.rfind('\n', text.size() - 2);
  ASSERT_NE(last, std::string::npos);
  const nlohmann::json more = nlohmann::json::parse(text.substr(last + 1));
  EXPECT_EQ(more["event"], "more_changes");
  EXPECT_EQ(more["count"], 2);
  EXPECT_EQ(more["change"], "... and 2 more changes");
}

}  // namespace
}  // namespace trel::accessjournal
