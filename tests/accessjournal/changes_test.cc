/*
 * Tests how the difference between two access snapshots is worded, ordered, limited and written as
 * JSON. The path is the same throughout: a HostData goes through SnapshotOf, MakeRecord compares
 * two snapshots, and the record is read back through Lines or JsonLines. JournalText takes the
 * snapshots directly and is bounded by bytes where a record is bounded by a number of changes. The
 * two also order changes differently: a record puts the weightiest first, the journal keeps the
 * order of the comparison.
 */
#include "accessjournal/changes.h"

#include <algorithm>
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

// The earlier snapshot goes in by pointer because null has a meaning of its own, that there is
// none; here there is always one, even if it is empty. Both are locals that outlive the record
// made from them.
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
  // Takes the profile by value and returns the edited copy, so a case can be written as one
  // expression. It edits the first account, so the profile must have at least one.
  auto with = [](accessfile::LoginProfile p, auto edit) {
    edit(p.posix_accounts.front());
    return p;
  };
  const Group dev{"developers", 3001};
  const Group ops{"ops", 3002};
  // The expected lines are in a record's order: access revoked, sudo revoked, access granted, sudo
  // granted, then the rest. In the rest, group changes come before those of users, and each kind
  // goes by name. That is why the new sudoer's group is created before carol is added to it.
  const Case cases[] = {
      {"nothing changed",
       HostData{{Profile("alice", 2001)}, {}, {}},
       HostData{{Profile("alice", 2001)}, {}, {}},
       {}},
      {"a user granted, another revoked: the revocation first",
       HostData{{Profile("bob", 2002)}, {}, {}},
       HostData{{Profile("alice", 2001)}, {}, {}},
       {"access revoked from bob", "access granted to alice (uid 2001)"}},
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
       {"access granted to carol (uid 2003)", "sudo granted to carol",
        "group developers created (gid 3001)", "carol added to group developers"}},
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
                        // Profile gives an account a gid equal to its uid, so without this line
                        // the gid would move to 2009 along with the uid.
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
    // ElementsAreArray compares order and length too, so a case with an empty `want` passes only
    // if no line at all is produced.
    EXPECT_THAT(LinesBetween(c.before, c.after), ElementsAreArray(c.want)) << c.name;
  }
}

// Numbering from 1000 keeps the names at four digits for up to 9000 users, so that name order is
// also number order; with bare indexes u10 would sort before u2. The users have no groups and no
// sudo, so against an empty snapshot each gives exactly one change.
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
  // The default limit is 100 changes: of 150 grants 100 are shown and 50 counted, and Lines adds
  // one line for the count, 101 in all. The sizes are asserted because the indexes below rely on
  // them.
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

// A mass revocation: the log's lines name the users losing access first,
// then sudo, then grants, then the rest, however many other changes come
// with them; the journal holds every change.
TEST(Changes, TheWeightiestChangesComeFirst) {
  HostData before;
  // `groups` is optional and must be set before it can be filled. `after` leaves it unset, which
  // still counts as all 150 groups being removed.
  before.groups.emplace();
  for (size_t i = 0; i < 150; ++i) {
    const std::string team = "team" + std::to_string(1000 + i);
    before.groups->push_back({team, static_cast<uint32_t>(5000 + i)});
    before.users.push_back(
        Profile("u" + std::to_string(1000 + i), static_cast<uint32_t>(1000 + i), {team}));
  }
  // Two sudoers lose sudo in different ways: u1149 loses access as well, while "keep" is a user in
  // both snapshots and loses nothing else.
  before.sudoers = {Profile("u1149", 1149), Profile("keep", 7)};
  before.users.push_back(Profile("keep", 7));
  HostData after;
  after.users = {Profile("keep", 7), Profile("new", 8)};
  after.sudoers = {Profile("new", 8)};
  const Snapshot was = SnapshotOf(before);
  const Snapshot is = SnapshotOf(after);

  // 150 groups removed, 150 users revoked with a membership each, sudo
  // revoked from one of them and from a user who stays, a user and sudo
  // granted.
  const Record r = MakeRecord(&was, is);
  ASSERT_EQ(r.shown.size(), 100u);
  // The sum is 454 changes, less the 100 shown, which gives the 354 of the count line.
  EXPECT_EQ(r.more, 150u + 150u + 150u + 1u + 1u + 1u + 1u - 100u);
  const std::vector<std::string> lines = r.Lines();
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(lines[i], "access revoked from u" + std::to_string(1000 + i));
  }
  EXPECT_EQ(lines.back(), "... and 354 more changes");

  // Fewer revocations than the limit: then sudo, then grants, then the rest.
  const Record few = MakeRecord(&was, is, 154);
  // The limit of 154 is the 150 access revocations plus the four sudo and grant changes, so the
  // 300 left over are exactly the group removals and lost memberships.
  const std::vector<std::string> head = few.Lines();
  EXPECT_EQ(head[149], "access revoked from u1149");
  // Within one kind of change the order is by name, so "keep" comes before "u1149".
  EXPECT_EQ(head[150], "sudo revoked from keep");
  EXPECT_EQ(head[151], "sudo revoked from u1149");
  EXPECT_EQ(head[152], "access granted to new (uid 8)");
  EXPECT_EQ(head[153], "sudo granted to new");
  EXPECT_EQ(head[154], "... and 300 more changes");

  // The journal: every change, in Compare's order, one line each.
  const auto time = *base::ParseRfc3339("2026-12-18T03:00:00Z", true);
  const std::string text = JournalText(&was, is, time, "h", size_t{1} << 20);
  std::vector<std::string> changes;
  size_t start = 0;
  // Each pass takes one line up to its newline and parses it alone. The assertion fails on a last
  // line without a newline; carrying on with npos would wrap `start` round to 0 and loop for ever.
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    changes.push_back(nlohmann::json::parse(text.substr(start, end - start))["change"]);
    start = end + 1;
  }
  ASSERT_EQ(changes.size(), 454u);
  EXPECT_EQ(std::count_if(changes.begin(), changes.end(),
                          [](const std::string& c) { return c.starts_with("access revoked"); }),
            150);
  // A group removal leads here, although access revocations lead in the record made from the same
  // snapshots: the reordering by weight does not reach the journal.
  EXPECT_EQ(changes.front(), "group team1000 removed");
}

// A journal without room for every change: the lines that fit, then one
// line saying how many were not recorded, all within the room.
TEST(Changes, JournalTextStaysWithinItsRoom) {
  const Snapshot before = SnapshotOf(HostData{});
  const Snapshot after = SnapshotOf(ManyUsers(150));
  const auto time = *base::ParseRfc3339("2026-12-18T03:00:00Z", true);
  const std::string all = JournalText(&before, after, time, "h", size_t{1} << 20);
  // The rooms run from an exact fit, where nothing may be dropped, through one byte too few to two
  // that hold only a small part of the text.
  for (const size_t room : {all.size(), all.size() - 1, size_t{4000}, size_t{600}}) {
    const std::string text = JournalText(&before, after, time, "h", room);
    EXPECT_LE(text.size(), room);
    if (room == all.size()) {
      EXPECT_EQ(text, all);
      continue;
    }
    // The search starts at size() - 2 to step over the final newline, and so finds the one before
    // the last line. npos means that the note is the only line and no change fitted.
    const size_t last = text.rfind('\n', text.size() - 2);
    const nlohmann::json note =
        nlohmann::json::parse(last == std::string::npos ? text : text.substr(last + 1));
    EXPECT_EQ(note["event"], "changes_not_recorded") << room;
    // One newline per line, less the note's own: 12 newlines would mean 11 changes kept and a
    // count of 139.
    const size_t kept = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) - 1;
    EXPECT_EQ(note["count"], 150 - kept) << room;
    EXPECT_EQ(note["change"], "... and " + std::to_string(150 - kept) +
                                  " more changes not recorded: the journal is full until it is "
                                  "rotated");
    // What was kept must be the start of the full text, byte for byte, so changes are dropped from
    // the end only.
    EXPECT_EQ(text.substr(0, last == std::string::npos ? 0 : last + 1),
              all.substr(0, last == std::string::npos ? 0 : last + 1));
  }
  // No earlier snapshot: the initial line.
  EXPECT_EQ(JournalText(nullptr, after, time, "h", 1000),
            MakeRecord(nullptr, after).JsonLines(time, "h"));
}

TEST(Changes, FirstRecordIsOneInitialLine) {
  HostData d = ManyUsers(3);
  // u1000 is already among the three users, so the line counts 3 users and not 4; being a sudoer
  // is counted separately.
  d.sudoers.push_back(Profile("u1000", 1000));
  const Record r = MakeRecord(nullptr, SnapshotOf(d));
  EXPECT_THAT(r.Lines(), ElementsAre("initial access: 3 users, 1 sudoer"));
  // With no earlier snapshot the record is never taken for "no change", as it would be for two
  // equal snapshots.
  EXPECT_FALSE(r.empty());
}

TEST(Changes, JsonLinesCarryTimeHostAndFields) {
  const Snapshot before =
      SnapshotOf(HostData{{Profile("bob", 2002), Profile("dave", 2004)}, {}, {}});
  accessfile::LoginProfile dave = Profile("dave", 2009);
  // Puts back dave's earlier gid, which Profile would have set to 2009; without this a gid_changed
  // line would follow the uid_changed one.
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
  // Whole objects are compared, so a missing or an extra field fails, but the order of the keys in
  // the text does not matter. The fields vary with the event: a grant carries the uid, a
  // revocation only the user, and a change of number its `from` and `to`.
  const std::vector<nlohmann::json> want = {
      {{"time", "2026-12-18T03:00:00Z"},
       {"host_id", "host-1"},
       {"change", "access revoked from bob"},
       {"event", "access_revoked"},
       {"user", "bob"}},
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
  // The callback is asked by user name and gives a reason for root alone, so alice's grant has to
  // stay unmarked in the same record.
  const NotServedReason reason = [](const std::string& user) {
    return user == "root" ? std::string("name of a local user") : std::string();
  };
  Record r = MakeRecord(&before, after);
  // Marks the record in place, so it has to run before Lines or JsonLines is called. Only the
  // wording and the added fields change; the changes keep their number and order.
  MarkNotServed(&r, reason);
  EXPECT_THAT(r.Lines(),
              ElementsAre("access revoked from bob", "access granted to alice (uid 2001)",
                          "access to root (uid 2010) listed but not served: name of a local user",
                          "sudo for root listed but not served: name of a local user",
                          "root listed in group developers but not served: name of a local user"));
  const auto time = *base::ParseRfc3339("2026-12-18T03:00:00Z", true);
  const std::string text = r.JsonLines(time, "h");
  // Cuts the text off at the end of the first line that mentions root, the third; the last newline
  // still left is then the one that ends the second line, and what follows it is the third line
  // alone.
  const std::string third = text.substr(0, text.find('\n', text.find("root")));
  const nlohmann::json line = nlohmann::json::parse(third.substr(third.rfind('\n') + 1));
  EXPECT_EQ(line["event"], "access_granted");
  EXPECT_EQ(line["uid"], 2010);
  EXPECT_EQ(line["served"], false);
  EXPECT_EQ(line["reason"], "name of a local user");
  // The first line is bob's revocation: the `served` key is left out where it does not apply, not
  // written as true.
  EXPECT_EQ(nlohmann::json::parse(text.substr(0, text.find('\n'))).count("served"), 0u);

  // The journal's own text, which holds every change, marks them alike.
  const std::string journal = JournalText(&before, after, time, "h", size_t{1} << 20, reason);
  std::vector<std::string> not_served;
  for (size_t at = 0; at < journal.size();) {
    const size_t end = journal.find('\n', at);
    const nlohmann::json j = nlohmann::json::parse(journal.substr(at, end - at));
    if (j.contains("served")) {
      EXPECT_EQ(j["served"], false);
      EXPECT_EQ(j["reason"], "name of a local user");
      not_served.push_back(j["event"].get<std::string>() + " " + j["user"].get<std::string>());
    } else {
      // A line without the mark must not be about root, so no grant of root's can slip through
      // unmarked.
      EXPECT_NE(j["user"], "root");
    }
    at = end + 1;
  }
  // Compared without regard to order, since the journal does not follow the record's order by
  // weight.
  EXPECT_THAT(not_served,
              ::testing::UnorderedElementsAre("access_granted root", "sudo_granted root",
                                              "group_member_added root"));
}

TEST(Changes, JsonLinesOfTheInitialAndCountLines) {
  const Snapshot after = SnapshotOf(ManyUsers(3));
  const auto time = *base::ParseRfc3339("2026-12-18T03:00:00Z", true);
  // Parsing the whole text as one document also shows that there is just one line: a second object
  // after the first would make the parser throw.
  const nlohmann::json initial =
      nlohmann::json::parse(MakeRecord(nullptr, after).JsonLines(time, "h"));
  EXPECT_EQ(initial["event"], "initial_access");
  EXPECT_EQ(initial["users"], 3);
  EXPECT_EQ(initial["sudoers"], 0);
  EXPECT_EQ(initial["change"], "initial access: 3 users, 0 sudoers");

  const Snapshot none = SnapshotOf(HostData{});
  // A limit of 1 leaves one of the three grants shown and two for the count line, which is the
  // last line of the text.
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
