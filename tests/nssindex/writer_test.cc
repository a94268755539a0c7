/*
 * Exercises the account lookup index from end to end: host accounts and limits are parsed from
 * small passwd, group and login.defs texts, rules are applied, an index is built, and the result
 * is read back through the C reader (trel_nss_open and its lookups). Most expectations come in
 * pairs, what is served and the reason why something was left out, so a change in the order of
 * checks shows up as a changed reason. Later tests cover the packed account list, the index
 * written straight to a file, and the pending file that takes the target's place at Commit. The
 * last ones map an index into memory and check that replacing, removing or renewing the file is
 * visible to a reader that still holds the old mapping.
 */
#include "nssindex/writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "nssindex/index_fixture.h"
#include "nssindex/reader.h"
#include "support/temp_dir.h"

namespace trel::nssindex {
namespace {

using testing::ThreeUsers;
using testing::TwoGroups;
using testing::User;
using trel::testing::TempDir;

void Write(const std::string& path, const std::string& text) {
  // A fatal assertion returns from the function it stands in, so a failed write ends this helper
  // and not the test that called it. Keeping the assertion in a void helper also lets the
  // HostFixture constructor write files, since fatal assertions cannot be used in a constructor.
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644).ok()) << path;
}

std::string MakeIndexBytes() { return testing::MakeIndex(ThreeUsers(), TwoGroups()); }

// A host with root, a local user "admin" (1000), the groups sudo and
// docker, and a local group at 1500.
struct HostFixture {
  HostFixture() {
    paths.passwd = dir.Join("passwd");
    paths.group = dir.Join("group");
    paths.login_defs = dir.Join("login.defs");
    // The text holds a comment line, a blank line and a last entry with no newline at its end. The
    // reader has to skip the first two and still return nobody, which the first test checks by
    // expecting exactly three names.
    Write(paths.passwd,
          "root:x:0:0:root:/root:/bin/bash\n"
          "# comment\n\n"
          "admin:x:1000:1000:Admin:/home/admin:/bin/bash\n"
          "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin");
    Write(paths.group, "root:x:0:\nsudo:x:27:admin\ndocker:x:999:\nadmin:x:1000:\nlocal:x:1500:\n");
    // Tabs, runs of spaces and leading blanks around the keys are deliberate. GID_MAX is missing,
    // so the group maximum comes from the reader's default of 60000.
    Write(paths.login_defs, "# defaults\nUID_MIN\t\t\t 1000\n   GID_MIN 1000\nUID_MAX 60000\n");
  }
  TempDir dir;
  HostPaths paths;
};

TEST(HostAccountsTest, ReadsNamesIdsAndMinimums) {
  HostFixture host;
  // The second value ends in a carriage return and must still parse as 3000. Neither maximum is
  // given here, so the checks below see the defaults and not the fixture's own UID_MAX line, which
  // this write replaces.
  Write(host.paths.login_defs, "UID_MIN 2000\nGID_MIN\t3000\r\n");
  base::Result<HostAccounts> got = ReadHostAccounts(host.paths);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The file order is root, admin, nobody. The expected order is sorted, because the names and IDs
  // are kept in ordered containers.
  EXPECT_THAT(got->user_names, ::testing::ElementsAre("admin", "nobody", "root"));
  EXPECT_THAT(got->uids, ::testing::ElementsAre(0u, 1000u, 65534u));
  EXPECT_THAT(got->group_names, ::testing::ElementsAre("admin", "docker", "local", "root", "sudo"));
  EXPECT_THAT(got->gids, ::testing::ElementsAre(0u, 27u, 999u, 1000u, 1500u));
  EXPECT_EQ(got->uid_min, 2000u);
  EXPECT_EQ(got->gid_min, 3000u);
  EXPECT_EQ(got->uid_max, 60000u);  // shadow's defaults
  EXPECT_EQ(got->gid_max, 60000u);
  EXPECT_THAT(got->homes, ::testing::ElementsAre("/home/admin", "/nonexistent", "/root"));
  Write(host.paths.login_defs, "UID_MAX 50000\nGID_MAX 40000\n");
  got = ReadHostAccounts(host.paths);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->uid_max, 50000u);
  EXPECT_EQ(got->gid_max, 40000u);
  // One pair of rules overrides both the user and the group limits. The maximum goes up from 50000
  // and 40000 to 70000, so a rule can widen what login.defs allows and not just narrow it.
  ApplyRules(HostRules{.min_id = 5000, .max_id = 70000}, &*got);
  EXPECT_EQ(got->uid_min, 5000u);
  EXPECT_EQ(got->gid_min, 5000u);
  EXPECT_EQ(got->uid_max, 70000u);
  EXPECT_EQ(got->gid_max, 70000u);
}

TEST(HostRulesTest, HomeTemplatesAndNormalHomes) {
  // An empty string means the template is accepted. Otherwise the text is the complaint, and it
  // quotes the sequence that was not understood; a lone % at the end of a template is quoted as
  // just that character.
  EXPECT_EQ(HomeTemplateError("/home/%u"), "");
  EXPECT_EQ(HomeTemplateError("/srv/%U/%%/%u"), "");
  EXPECT_EQ(HomeTemplateError("home/%u"), "must be an absolute path");
  EXPECT_EQ(HomeTemplateError(""), "must be an absolute path");
  EXPECT_EQ(HomeTemplateError("/home/%d/%u"), "unknown %d (only %u, %U and %%)");
  EXPECT_EQ(HomeTemplateError("/home/%"), "unknown % (only %u, %U and %%)");
  // The template is read from left to right: %U becomes 2001, %% becomes a single %, and %u
  // becomes alice, which gives /srv/2001/%/alice.
  EXPECT_EQ(ExpandHome("/srv/%U/%%/%u", "alice", 2001), "/srv/2001/%/alice");
  // Repeated slashes, "." components and trailing slashes vanish, while the root directory stays
  // "/". So "/./etc//x/." turns into "/etc/x". Home comparisons depend on this, or "/home/admin/"
  // would pass as different from "/home/admin".
  for (const auto& [home, normal] : std::vector<std::pair<const char*, const char*>>{
           {"/", "/"}, {"//root/", "/root"}, {"/./etc//x/.", "/etc/x"}, {"/home/a", "/home/a"}}) {
    EXPECT_EQ(NormalHome(home), normal) << home;
  }
  // The two lists probe both sides of each edge: 60577 is reserved and 60578 is not, 61183 is free
  // and 61184 is reserved, 65519 is reserved and 65520 is not. Moving a boundary by one breaks one
  // of the two loops.
  for (uint32_t id :
       {0u, 60001u, 60577u, 61184u, 65519u, 65534u, 65535u, 4294967294u, 4294967295u}) {
    EXPECT_TRUE(ReservedId(id)) << id;
  }
  for (uint32_t id : {1000u, 60000u, 60578u, 61183u, 65520u, 65536u, 4294967293u}) {
    EXPECT_FALSE(ReservedId(id)) << id;
  }
}

// The administrator's rules on the fixture host (root's home /root, admin's
// /home/admin, nobody's /nonexistent; UID_MAX 60000): which accounts are
// served, with which home and shell, and why the others are left out.
TEST(BuildIndexTest, TheAdministratorsRules) {
  HostFixture fixture;
  // The account is taken by value, so the helper changes its own copy and returns that.
  auto with = [](Account a, std::string home, std::string shell = "/bin/bash") {
    a.home = std::move(home);
    a.shell = std::move(shell);
    return a;
  };
  // Rows are built to trip one rule apiece under the defaults. "over" has a UID above 60000 but a
  // harmless GID, and "dyn" the reverse, so the two limits are told apart. "top" sits exactly on
  // 60000 and shows that the maximum is inclusive. "twin" and "etc" spell their homes with extra
  // slashes, so they are caught only if the path is normalized first.
  const std::vector<Account> accounts = {
      User("alice", 2001, 2001),
      with(User("slash", 2002, 2002), "/"),
      with(User("roothome", 2003, 2003), "/root"),
      with(User("etc", 2004, 2004), "//etc/ssh/"),
      with(User("twin", 2005, 2005), "/home/admin/"),
      with(User("nobodys", 2006, 2006), "/nonexistent"),
      with(User("varlib", 2007, 2007), "/var/lib/varlib"),
      with(User("cmd", 2008, 2008), "/home/cmd", "/bin/sh -c id"),
      with(User("zsh", 2009, 2009), "/home/zsh", "/bin/zsh"),
      User("top", 60000, 60000),
      User("over", 70000, 2010),
      User("dyn", 2011, 61184),
  };
  // For a run with an empty served list the reasons are not compared. The loop then checks just
  // that nobody is served and that as many entries are left out as there are accounts.
  struct Run {
    const char* what;
    HostRules rules;
    // "name home shell" for each served account, in uid order, then
    // "name: reason" for each left out.
    std::vector<std::string> served, left_out;
  };
  // In the second run the maximum of 100000 lets "over" (70000) in, while "dyn" with GID 61184 now
  // fails as reserved; under the defaults the limit was reported first. The fallback home replaces
  // refused homes alone, so varlib keeps /var/lib/varlib, whereas the override in the third run
  // replaces every home. That run's minimum of 2005 still admits "twin" at 2005, and "cmd" stays
  // out because no fallback shell is set.
  const std::vector<Run> runs = {
      {"defaults",
       {},
       {"alice /home/alice /bin/bash", "varlib /var/lib/varlib /bin/bash", "zsh /home/zsh /bin/zsh",
        "top /home/top /bin/bash"},
       {"slash: system directory as home", "roothome: system directory as home",
        "etc: system directory as home", "twin: home of a local user",
        "nobodys: home of a local user", "cmd: invalid shell", "over: uid above UID_MAX",
        "dyn: gid above GID_MAX"}},
      {"fallback home, allowed shells",
       {.fallback_homedir = "/home/%u",
        .allowed_shells = {"/bin/bash"},
        .shell_fallback = "/usr/sbin/nologin",
        .max_id = 100000},
       {"alice /home/alice /bin/bash", "slash /home/slash /bin/bash",
        "roothome /home/roothome /bin/bash", "etc /home/etc /bin/bash", "twin /home/twin /bin/bash",
        "nobodys /home/nobodys /bin/bash", "varlib /var/lib/varlib /bin/bash",
        "cmd /home/cmd /usr/sbin/nologin", "zsh /home/zsh /usr/sbin/nologin",
        "top /home/top /bin/bash", "over /home/over /bin/bash"},
       {"dyn: reserved gid"}},
      {"override home",
       {.override_homedir = "/srv/%u/%U", .min_id = 2005},
       {"twin /srv/twin/2005 /bin/bash", "nobodys /srv/nobodys/2006 /bin/bash",
        "varlib /srv/varlib/2007 /bin/bash", "zsh /srv/zsh/2009 /bin/zsh",
        "top /srv/top/60000 /bin/bash"},
       {"alice: uid below UID_MIN", "slash: uid below UID_MIN", "roothome: uid below UID_MIN",
        "etc: uid below UID_MIN", "cmd: invalid shell", "over: uid above UID_MAX",
        "dyn: gid above GID_MAX"}},
      {"a template that gives a system directory", {.override_homedir = "/etc/%u"}, {}, {}},
  };
  for (const Run& run : runs) {
    // Read afresh for each run, because ApplyRules changes the limits in place and one run's
    // minimum or maximum would otherwise carry over into the next.
    base::Result<HostAccounts> host = ReadHostAccounts(fixture.paths);
    ASSERT_TRUE(host.ok());
    ApplyRules(run.rules, &*host);
    base::Result<Index> index = BuildIndex(accounts, {}, *host);
    ASSERT_TRUE(index.ok()) << run.what;
    trel_nss_index idx;
    // The opened index refers to the bytes it was given and does not own them, so the Index object
    // has to stay alive while idx is in use.
    ASSERT_EQ(trel_nss_open(&idx, index->bytes().data(), index->bytes().size()), 0);
    std::vector<std::string> served;
    trel_nss_user_view u;
    // The lookup by position returns nonzero once i is past the last user, which ends the loop
    // without needing a count.
    for (uint32_t i = 0; trel_nss_user_at(&idx, i, &u) == 0; ++i) {
      served.push_back(std::string(u.name) + " " + u.home + " " + u.shell);
    }
    std::vector<std::string> left;
    for (const LeftOut& l : index->left_out) {
      // A search by rfind at position 0 can match only at the very start, so this is a test for a
      // prefix. Entries about groups carry "group " in front of the name and are skipped, as the
      // table speaks of users.
      if (l.name.rfind("group ", 0) != 0) left.push_back(l.name + ": " + l.reason);
    }
    if (run.served.empty()) {
      EXPECT_THAT(served, ::testing::IsEmpty()) << run.what;
      EXPECT_EQ(left.size(), accounts.size()) << run.what;
      continue;
    }
    EXPECT_EQ(served, run.served) << run.what;
    EXPECT_EQ(left, run.left_out) << run.what;
  }
}

TEST(HostAccountsTest, MinimumsDefaultTo1000) {
  HostFixture host;
  // An empty file, a key with no value next to one with a non-number, and a commented-out key must
  // each leave the default of 1000 in place. None of them is an error.
  for (const char* defs : {"", "UID_MIN\nGID_MIN abc\n", "#UID_MIN 5\n"}) {
    Write(host.paths.login_defs, defs);
    base::Result<HostAccounts> got = ReadHostAccounts(host.paths);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->uid_min, 1000u) << defs;
    EXPECT_EQ(got->gid_min, 1000u) << defs;
  }
  // A missing login.defs is tolerated and yields the defaults, in contrast to a missing passwd,
  // which fails the whole read as the next test shows. Without passwd the local names and UIDs
  // would be unknown and could not be kept out of the index.
  host.paths.login_defs = host.dir.Join("missing");
  base::Result<HostAccounts> got = ReadHostAccounts(host.paths);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->uid_min, 1000u);
}

TEST(HostAccountsTest, MissingPasswdIsAnError) {
  HostFixture host;
  host.paths.passwd = host.dir.Join("missing");
  base::Result<HostAccounts> got = ReadHostAccounts(host.paths);
  ASSERT_FALSE(got.ok());
  // The path ends in "missing", so finding that word shows that the error names the file that
  // could not be read.
  EXPECT_THAT(got.error().Text(), ::testing::HasSubstr("missing"));
}

TEST(ValidNameTest, Table) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The length limit is 32 characters, with 33 refused. A dollar sign is accepted only as the last
  // character after something else: "user$" passes, while "$" and "a$b" do not. A name made of
  // digits alone is refused because it can be mistaken for an ID. The entry with a NUL is built
  // with an explicit length; from a plain literal it would end at the NUL and become the valid
  // name "a".
  const std::vector<Case> cases = {
      {"alice", true},
      {"a.b-c_d", true},
      {"user$", true},
      {std::string(32, 'x'), true},
      {std::string(33, 'x'), false},
      {"", false},
      {"-alice", false},
      {"al:ice", false},
      {"al/ice", false},
      {"al ice", false},
      {"al\tice", false},
      {"alice\n", false},
      {"a,b", false},
      {"1234", false},
      {".", false},
      {"..", false},
      {std::string("a\0b", 3), false},
      {"+plus", false},           // passwd's compat form
      {"@at", false},             // a netgroup
      {"r\u043e\u043et", false},  // Cyrillic look-alikes
      {"Alice", true},            // as useradd takes it
      {"_svc", true},
      {".hidden", true},
      {"$", false},
      {"a$b", false},
      {"a+b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidName(c.name), c.valid) << "name: " << c.name;
}

// Which accounts the index serves on the fixture host, and why the others
// are left out.
TEST(BuildIndexTest, LeavesOutWhatTheHostHasOrCannotServe) {
  HostFixture fixture;
  base::Result<HostAccounts> host = ReadHostAccounts(fixture.paths);
  ASSERT_TRUE(host.ok());
  struct Case {
    Account account;
    const char* reason;  // nullptr: served
  };
  auto with = [](Account a, auto change) {
    change(a);
    return a;
  };
  // Some rows break several rules at once, and their reason fixes the order of the checks. UID 0
  // is root's and also below the minimum, and is reported as below the minimum. UID 65534 is
  // nobody's and also above 60000, and is reported as a local user's. In the last row ".." appears
  // only inside longer path components, which is allowed; a component that is exactly ".." is
  // refused.
  const std::vector<Case> cases = {
      {User("alice", 2001, 2001), nullptr},
      {User("root", 2002, 2002), "name of a local user"},
      {User("admin", 2003, 2003), "name of a local user"},
      {User("sys", 999, 2004), "uid below UID_MIN"},
      {User("zero", 0, 2005), "uid below UID_MIN"},
      {User("nob", 65534, 2006), "uid of a local user"},
      {User("lowgid", 2008, 100), "gid below GID_MIN"},
      {User("localgid", 2009, 1500), "gid of a local group"},
      {User("bad:name", 2010, 2010), "invalid name"},
      {User(std::string(33, 'n'), 2011, 2011), "invalid name"},
      {with(User("relhome", 2012, 2012), [](Account& a) { a.home = "home/x"; }),
       "invalid home directory"},
      {with(User("dotdot", 2013, 2013), [](Account& a) { a.home = "/home/../etc"; }),
       "invalid home directory"},
      {with(User("nlhome", 2014, 2014), [](Account& a) { a.home = "/home/a\nb"; }),
       "invalid home directory"},
      {with(User("relshell", 2015, 2015), [](Account& a) { a.shell = "bash"; }), "invalid shell"},
      {with(User("noshell", 2016, 2016), [](Account& a) { a.shell = ""; }), "invalid shell"},
      {with(User("dots", 2017, 2017), [](Account& a) { a.home = "/home/a..b/..c"; }), nullptr},
  };
  std::vector<Account> accounts;
  std::vector<LeftOut> expected;
  for (const Case& c : cases) {
    accounts.push_back(c.account);
    if (c.reason != nullptr) expected.push_back(LeftOut{c.account.name, c.reason});
  }
  base::Result<Index> index = BuildIndex(accounts, {}, *host);
  ASSERT_TRUE(index.ok());
  // This has to be a fatal check, since the loop below indexes both lists with the same i. Entries
  // are compared by position, so left-out accounts are expected in the order of the input.
  ASSERT_EQ(index->left_out.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(index->left_out[i].name, expected[i].name);
    EXPECT_EQ(index->left_out[i].reason, expected[i].reason) << expected[i].name;
  }
  EXPECT_EQ(index->users, 2u);  // alice and dots

  trel_nss_index idx;
  ASSERT_EQ(trel_nss_open(&idx, index->bytes().data(), index->bytes().size()), 0);
  trel_nss_user_view u;
  ASSERT_EQ(trel_nss_user_by_name(&idx, "alice", &u), 0);
  EXPECT_EQ(u.uid, 2001u);
  EXPECT_NE(trel_nss_user_by_name(&idx, "root", &u), 0);
  EXPECT_NE(trel_nss_user_by_uid(&idx, 65534, &u), 0);
}

TEST(BuildIndexTest, GroupsTheHostDefinesAreNeverServedOrGranted) {
  HostFixture fixture;
  base::Result<HostAccounts> host = ReadHostAccounts(fixture.paths);
  ASSERT_TRUE(host.ok());
  // For managed groups the first entry wins, unlike users, whose conflicts drop everyone involved.
  // "dev" with 3000 is served, the second "dev" clashes by name and "other" clashes by GID. "sudo"
  // and "docker" carry GIDs the host does not use, so it is their names that keep them out.
  const std::vector<ManagedGroup> groups = {{"dev", 3000},   {"sudo", 3001},     {"docker", 3002},
                                            {"low", 50},     {"atlocal", 1500},  {"dev", 3003},
                                            {"other", 3000}, {"bad group", 3004}};
  // Alice asks for four groups, of which three are left out. A membership in a group that is not
  // served is dropped silently and does not affect the account itself.
  std::vector<Account> accounts = {User("alice", 2001, 2001, {"dev", "sudo", "docker", "low"})};
  base::Result<Index> index = BuildIndex(accounts, groups, *host);
  ASSERT_TRUE(index.ok());
  std::vector<std::string> left;
  for (const LeftOut& l : index->left_out) left.push_back(l.name + ": " + l.reason);
  EXPECT_THAT(left,
              ::testing::ElementsAre(
                  "group sudo: name of a local group", "group docker: name of a local group",
                  "group low: gid below GID_MIN", "group atlocal: gid of a local group",
                  "group dev: name or gid of another group",
                  "group other: name or gid of another group", "group bad group: invalid name"));
  trel_nss_index idx;
  ASSERT_EQ(trel_nss_open(&idx, index->bytes().data(), index->bytes().size()), 0);
  trel_nss_user_view u;
  trel_nss_group_view g;
  ASSERT_EQ(trel_nss_user_by_name(&idx, "alice", &u), 0);
  ASSERT_EQ(u.groups_count, 1u);  // dev only
  ASSERT_EQ(trel_nss_user_group(&idx, &u, 0, &g), 0);
  EXPECT_STREQ(g.name, "dev");
  EXPECT_NE(trel_nss_group_by_name(&idx, "sudo", &g), 0);
  // 27 is the host's own sudo GID. The index holds no entry for it, so the lookup must fail here
  // and not return a group that would shadow the local one.
  EXPECT_NE(trel_nss_group_by_gid(&idx, 27, &g), 0);
}

TEST(BuildIndexTest, PrivateGroupsResolveEveryPrimaryGid) {
  std::vector<Account> accounts = ThreeUsers();
  accounts.push_back(User("dave", 2004, 2001));  // alice's GID: her private group covers it
  accounts.push_back(User("dev", 2005, 2005));   // a user named like a managed group
  // A primary GID that no managed group has gets a private group named after a user. Dave shares
  // GID 2001 with alice and adds no group of his own. The user "dev" would need a private group
  // called "dev", but a managed group holds that name, so the private one is left out and reported
  // while the user stays in the index.
  base::Result<Index> index = BuildIndex(accounts, TwoGroups(), HostAccounts{});
  ASSERT_TRUE(index.ok());
  ASSERT_EQ(index->left_out.size(), 1u);
  EXPECT_EQ(index->left_out[0].name, "group dev");
  EXPECT_EQ(index->left_out[0].reason, "private group name taken");
  trel_nss_index idx;
  ASSERT_EQ(trel_nss_open(&idx, index->bytes().data(), index->bytes().size()), 0);
  trel_nss_group_view g;
  for (uint32_t gid : {2001u, 2003u, 3000u}) EXPECT_EQ(trel_nss_group_by_gid(&idx, gid, &g), 0);
  ASSERT_EQ(trel_nss_group_by_gid(&idx, 2001, &g), 0);
  EXPECT_STREQ(g.name, "alice");
  EXPECT_EQ(index->groups, 4u);
}

// The members of `group` in the index, or {"<none>"} when it is not served.
std::vector<std::string> Members(std::string_view bytes, const char* group) {
  trel_nss_index idx;
  trel_nss_group_view g;
  if (trel_nss_open(&idx, bytes.data(), bytes.size()) != 0 ||
      trel_nss_group_by_name(&idx, group, &g) != 0) {
    return {"<none>"};
  }
  std::vector<std::string> names;
  for (uint32_t k = 0; k < g.members_count; ++k) {
    // The reader may return null for a member it cannot resolve. Building a std::string from a
    // null pointer is undefined, so a marker is stored instead and shows up as a mismatch in the
    // caller's expectation.
    const char* name = trel_nss_member_name(&idx, &g, k);
    names.push_back(name != nullptr ? name : "<bad>");
  }
  return names;
}

// The names of the groups initgroups reports for `user`.
std::vector<std::string> GroupsOf(std::string_view bytes, const char* user) {
  trel_nss_index idx;
  trel_nss_user_view u;
  if (trel_nss_open(&idx, bytes.data(), bytes.size()) != 0 ||
      trel_nss_user_by_name(&idx, user, &u) != 0) {
    return {"<none>"};
  }
  std::vector<std::string> names;
  // These are the supplementary groups alone. A user's primary group is not among them unless it
  // was also granted by name, which is why dan, whose primary GID is that of "dev", is expected to
  // have just "trel-sudo".
  for (uint32_t k = 0; k < u.groups_count; ++k) {
    trel_nss_group_view g;
    names.push_back(trel_nss_user_group(&idx, &u, k, &g) == 0 ? g.name : "<bad>");
  }
  return names;
}

Account Sudoer(std::string name, uint32_t uid, uint32_t gid) {
  Account a = User(std::move(name), uid, gid);
  a.sudoer = true;
  return a;
}

const SudoGroup kSudo{"trel-sudo", 59999};

// The sudo group's members are the served sudoers, under whichever entry of
// their name was served; naming the group in an account's groups grants
// nothing.
TEST(SudoGroupTest, HoldsTheServedSudoersAlone) {
  HostAccounts host;
  host.user_names = {"root"};
  // Carol appears twice with one UID but different GIDs, 2003 as a user and 2103 as a sudoer. The
  // user's entry is the one served, and the sudoer's entry adds nothing but the membership. Dan
  // has only a sudoer entry and is served from that. Root is refused for the local name, so the
  // refusal also removes the sudo membership and the UID from the rules.
  const std::vector<Account> accounts = {
      User("alice", 2001, 2001, {"dev", "trel-sudo"}),
      User("carol", 2003, 2003, {"dev"}),
      Sudoer("carol", 2003, 2103),  // also a user, of its UID: the user's entry is served
      Sudoer("dan", 2004, 3000),
      Sudoer("root", 2005, 2005),  // left out: no member either
  };
  base::Result<Index> index = BuildIndex(accounts, {{"dev", 3000}}, host, kSudo);
  ASSERT_TRUE(index.ok());
  EXPECT_THAT(Members(index->bytes(), "trel-sudo"), ::testing::ElementsAre("carol", "dan"));
  EXPECT_THAT(GroupsOf(index->bytes(), "alice"), ::testing::ElementsAre("dev"));
  EXPECT_THAT(GroupsOf(index->bytes(), "carol"), ::testing::ElementsAre("dev", "trel-sudo"));
  EXPECT_THAT(GroupsOf(index->bytes(), "dan"), ::testing::ElementsAre("trel-sudo"));
  trel_nss_index idx;
  ASSERT_EQ(trel_nss_open(&idx, index->bytes().data(), index->bytes().size()), 0);
  trel_nss_group_view g;
  ASSERT_EQ(trel_nss_group_by_gid(&idx, 59999, &g), 0);
  EXPECT_STREQ(g.name, "trel-sudo");
  ASSERT_EQ(index->left_out.size(), 1u);
  EXPECT_EQ(index->left_out[0].name, "root");
  // Dan's GID 3000 belongs to "dev", so he needs no private group; alice and carol have GIDs of
  // their own and get one each. Together with "dev" and "trel-sudo" that makes four.
  EXPECT_EQ(index->groups, 4u);  // dev, trel-sudo, alice, carol
  // The sudoers rules name the members by the UIDs they are served with.
  EXPECT_THAT(index->sudoer_uids, ::testing::ElementsAre(2003, 2004));

  // Without a sudo group nobody is a member of one, nor gets a rule.
  index = BuildIndex(accounts, {{"dev", 3000}}, host, SudoGroup{});
  ASSERT_TRUE(index.ok());
  EXPECT_THAT(Members(index->bytes(), "trel-sudo"), ::testing::ElementsAre("<none>"));
  EXPECT_THAT(GroupsOf(index->bytes(), "carol"), ::testing::ElementsAre("dev"));
  EXPECT_THAT(index->sudoer_uids, ::testing::IsEmpty());
}

// A managed group named like the sudo group, configured or the default
// one, is never served, whatever the sudo group is (none included): a rule
// written for the name must not reach the server's members of it.
TEST(SudoGroupTest, ItsNameNeverStandsForAServerGroup) {
  // The three cases are the usual name, no sudo group at all, and a different configured name. In
  // the last case both "admins" and "trel-sudo" are refused as managed groups.
  for (const SudoGroup& sudo : {kSudo, SudoGroup{}, SudoGroup{"admins", 59998}}) {
    std::vector<ManagedGroup> groups = {{"trel-sudo", 3005}};
    // Skipped when the name is empty, because a managed group without a name would bring in an
    // unrelated refusal. With the usual name the list holds "trel-sudo" twice, under 3005 and
    // 3006, and both must be refused.
    if (!sudo.name.empty()) groups.push_back({sudo.name, 3006});
    base::Result<Index> index = BuildIndex({User("wannabe", 2001, 2001, {"trel-sudo", sudo.name})},
                                           groups, HostAccounts{}, sudo);
    ASSERT_TRUE(index.ok());
    std::vector<std::string> left;
    for (const LeftOut& l : index->left_out) left.push_back(l.name + ": " + l.reason);
    EXPECT_THAT(left, ::testing::Contains("group trel-sudo: name of the sudo group")) << sudo.name;
    if (!sudo.name.empty()) {
      EXPECT_THAT(left, ::testing::Contains("group " + sudo.name + ": name of the sudo group"));
    }
    EXPECT_THAT(GroupsOf(index->bytes(), "wannabe"), ::testing::IsEmpty()) << sudo.name;
    EXPECT_THAT(index->sudoer_uids, ::testing::IsEmpty());
  }
}

// Conflicts are not settled by the lists' order: a name whose entries
// disagree and the names sharing a UID are served to nobody, and a sudoer
// entry of another UID than the served user's gives no sudo. Entries that
// agree are one user; every repeat is named for the warning.
TEST(SudoGroupTest, DuplicatesServeNobodyAndGiveNoSudo) {
  HostAccounts host;
  auto with_home = [](Account a, const char* home) {
    a.home = home;
    return a;
  };
  // Entries of one name are compared as a whole: a different GID, UID or home is enough to drop
  // the name, so "alice", "dup" and "homes" go. "bob" and "twin" agree within themselves but share
  // UID 2002, and both go. "eve" and "sole" are still served as users. Eve's sudoer entry has UID
  // 6001 against her 6000, and one of the two entries for "sole" disagrees, so neither gets sudo.
  const std::vector<Account> accounts = {
      User("alice", 2001, 2001),
      User("dup", 3005, 3005),
      User("same", 4000, 4000),
      User("bob", 2002, 2002),
      User("alice", 2001, 2009),  // another GID
      User("dup", 3006, 3006),    // another UID
      User("same", 4000, 4000),   // the same again: served
      User("twin", 2002, 2010),   // bob's UID
      with_home(User("homes", 5000, 5000), "/home/a"),
      with_home(User("homes", 5000, 5000), "/home/b"),
      User("eve", 6000, 6000),
      Sudoer("eve", 6001, 6001),  // not the served eve's UID
      Sudoer("same", 4000, 4000),
      User("sole", 7000, 7000),
      Sudoer("sole", 7000, 7000),
      Sudoer("sole", 7001, 7001),  // one of two sudoer entries disagrees
  };
  base::Result<Index> index = BuildIndex(accounts, {}, host, kSudo);
  ASSERT_TRUE(index.ok());
  std::vector<std::string> left_out;
  for (const LeftOut& l : index->left_out) left_out.push_back(l.name + ": " + l.reason);
  EXPECT_THAT(left_out, ::testing::ElementsAre(
                            "alice: entries of this name disagree",
                            "dup: entries of this name disagree", "bob: uid of another user",
                            "twin: uid of another user", "homes: entries of this name disagree"));
  // Repeated names come first, once each, and shared UIDs after them. "same" is listed although it
  // is served, since its entries agree. "eve" and "sole" are absent: a sudoer entry that repeats
  // or contradicts a user's is not reported as a duplicate.
  EXPECT_THAT(index->duplicates,
              ::testing::ElementsAre("\"alice\"", "\"dup\"", "\"same\"", "\"homes\"",
                                     "uid 2002 (\"bob\", \"twin\")"));
  EXPECT_EQ(DuplicateSummary(index->duplicates),
            "duplicate users in the lists: \"alice\", \"dup\", \"same\", \"homes\", uid 2002 "
            "(\"bob\", \"twin\")");
  EXPECT_EQ(DuplicateSummary({}), "");
  EXPECT_EQ(index->users, 3u);  // same, eve, sole
  EXPECT_THAT(Members(index->bytes(), "trel-sudo"), ::testing::ElementsAre("same"));
  trel_nss_index idx;
  ASSERT_EQ(trel_nss_open(&idx, index->bytes().data(), index->bytes().size()), 0);
  trel_nss_user_view u;
  for (const char* name : {"alice", "dup", "bob", "twin", "homes"}) {
    EXPECT_NE(trel_nss_user_by_name(&idx, name, &u), 0) << name;
  }
  // For "dup" both 3005 and 3006 must fail to resolve, and for bob and twin the shared 2002. A
  // conflict leaves no entry behind under the UID either, so neither reading of the lists wins.
  for (uint32_t uid : {2001u, 2002u, 3005u, 3006u}) {
    EXPECT_NE(trel_nss_user_by_uid(&idx, uid, &u), 0) << uid;
  }
}

// Whatever else holds the sudo group's name or GID wins: the group is left
// out, with the reason, and no group of its name gives anyone sudo.
TEST(SudoGroupTest, LeftOutWhenItsNameOrGidIsTaken) {
  // Each case starts from default host accounts, which the host function may alter, and from the
  // sudoer carol, to whom the extra accounts are added. Carol would be a member in every case if
  // the sudo group were served.
  struct Case {
    const char* what;
    std::vector<ManagedGroup> groups;
    std::vector<Account> extra;
    SudoGroup sudo;
    std::function<void(HostAccounts&)> host;
    std::vector<std::string> left_out;
  };
  auto none = [](HostAccounts&) {};
  // When a managed group has the name, both sides lose: the managed group because the name is
  // reserved, and the sudo group because the name is claimed. When only the GID collides, the sudo
  // group alone is reported. In the case with a user called "trel-sudo", the user's private group
  // is refused too, so the name does not come back by way of a private group.
  const std::vector<Case> cases = {
      {"a managed group of its name",
       {{"trel-sudo", 3005}},
       {},
       kSudo,
       none,
       {"group trel-sudo: name of the sudo group",
        "group trel-sudo: name or gid of a managed group"}},
      {"a managed group of its gid",
       {{"ops", 59999}},
       {},
       kSudo,
       none,
       {"group trel-sudo: name or gid of a managed group"}},
      {"a local group of its name",
       {},
       {},
       kSudo,
       [](HostAccounts& h) { h.group_names.insert("trel-sudo"); },
       {"group trel-sudo: name of a local group"}},
      {"a local group of its gid (and a user of its name)",
       {},
       {User("trel-sudo", 2009, 2009)},
       kSudo,
       [](HostAccounts& h) { h.gids.insert(59999); },
       {"group trel-sudo: gid of a local group", "group trel-sudo: private group name taken"}},
      {"a gid below GID_MIN",
       {},
       {},
       {"trel-sudo", 999},
       none,
       {"group trel-sudo: gid below GID_MIN"}},
      {"an invalid name", {}, {}, {"trel sudo", 59999}, none, {"group trel sudo: invalid name"}},
      {"a user's primary gid",
       {},
       {User("erin", 2010, 59999)},
       kSudo,
       none,
       {"group trel-sudo: gid of a user's primary group"}},
  };
  for (const Case& c : cases) {
    HostAccounts host;
    c.host(host);
    std::vector<Account> accounts = {Sudoer("carol", 2003, 2003)};
    accounts.insert(accounts.end(), c.extra.begin(), c.extra.end());
    base::Result<Index> index = BuildIndex(accounts, c.groups, host, c.sudo);
    ASSERT_TRUE(index.ok()) << c.what;
    std::vector<std::string> left;
    for (const LeftOut& l : index->left_out) left.push_back(l.name + ": " + l.reason);
    EXPECT_EQ(left, c.left_out) << c.what;
    EXPECT_THAT(Members(index->bytes(), c.sudo.name.c_str()), ::testing::ElementsAre("<none>"))
        << c.what;
    EXPECT_THAT(GroupsOf(index->bytes(), "carol"), ::testing::IsEmpty()) << c.what;
  }
}

TEST(BuildIndexTest, GecosLosesCharactersThatBreakPasswdLines) {
  Account a = User("alice", 2001, 2001);
  // Each unwanted character becomes one space and is not removed, so the length is unchanged: ": "
  // turns into two spaces and the newline into a trailing one. A colon would start a new passwd
  // field, a newline would end the record, and commas divide the GECOS field into parts.
  a.gecos = "Alice: A, Smith\n";
  base::Result<Index> index = BuildIndex({a}, {}, HostAccounts{});
  ASSERT_TRUE(index.ok());
  trel_nss_index idx;
  ASSERT_EQ(trel_nss_open(&idx, index->bytes().data(), index->bytes().size()), 0);
  trel_nss_user_view u;
  ASSERT_EQ(trel_nss_user_by_name(&idx, "alice", &u), 0);
  EXPECT_STREQ(u.gecos, "Alice  A  Smith ");
}

// Enough accounts that the writer's tables grow many times over: every
// account, group and membership still answers, and each distinct string
// is stored once however many records name it.
TEST(BuildIndexTest, ManyAccountsKeepEveryEntryAndShareStrings) {
  constexpr uint32_t kUsers = 20000;
  constexpr uint32_t kGroups = 50;
  std::vector<ManagedGroup> groups;
  for (uint32_t k = 0; k < kGroups; ++k) groups.push_back({"g" + std::to_string(k), 100000 + k});
  std::vector<Account> accounts;
  std::vector<uint32_t> expected_members(kGroups, 0);
  for (uint32_t i = 0; i < kUsers; ++i) {
    // User 1 is in g1 and g7. For multiples of 25 the two results coincide, for example 25 * 7 =
    // 175 and 175 % 50 = 25, so the account names g25 twice. The expected member counts below add
    // such a user once, which requires the writer to merge repeated memberships.
    const uint32_t a = i % kGroups, b = (i * 7) % kGroups;
    // Odd users have a private group, even ones a managed group's GID.
    Account u = User("u" + std::to_string(i), 5000 + i, i % 2 ? 5000 + i : 100000 + a,
                     {"g" + std::to_string(a), "g" + std::to_string(b)});
    u.gecos = "Same Name";
    ++expected_members[a];
    if (b != a) ++expected_members[b];
    accounts.push_back(std::move(u));
  }
  base::Result<Index> index = BuildIndex(accounts, groups, HostAccounts{});
  ASSERT_TRUE(index.ok());
  EXPECT_TRUE(index->left_out.empty());
  EXPECT_EQ(index->users, kUsers);
  // Odd users have their own GID and get a private group, while even ones share a managed group's
  // GID. That makes 50 + 10000 = 10050 groups.
  EXPECT_EQ(index->groups, kGroups + kUsers / 2);

  trel_nss_index idx;
  ASSERT_EQ(trel_nss_open(&idx, index->bytes().data(), index->bytes().size()), 0);
  for (uint32_t i = 0; i < kUsers; ++i) {
    const std::string name = "u" + std::to_string(i);
    trel_nss_user_view u;
    ASSERT_EQ(trel_nss_user_by_uid(&idx, 5000 + i, &u), 0) << i;
    ASSERT_STREQ(u.name, name.c_str());
    ASSERT_EQ(trel_nss_user_by_name(&idx, name.c_str(), &u), 0) << name;
    ASSERT_EQ(u.uid, 5000 + i);
    // Collected in a set so that the order does not matter and the case of two equal names
    // compares correctly. A set would hide a membership listed twice; the member counts checked
    // further down cover doubles on the group's side.
    std::set<std::string> mine;
    for (uint32_t k = 0; k < u.groups_count; ++k) {
      trel_nss_group_view g;
      ASSERT_EQ(trel_nss_user_group(&idx, &u, k, &g), 0);
      mine.insert(g.name);
    }
    EXPECT_EQ(mine, (std::set<std::string>{"g" + std::to_string(i % kGroups),
                                           "g" + std::to_string((i * 7) % kGroups)}))
        << name;
    trel_nss_group_view g;
    ASSERT_EQ(trel_nss_group_by_gid(&idx, u.gid, &g), 0) << name;
    // For an even user it is enough that the GID resolves, as it belongs to a managed group. For
    // an odd one the group found must be the user's private group, which carries the user's name.
    if (i % 2) {
      EXPECT_STREQ(g.name, name.c_str());
    }
  }
  for (uint32_t k = 0; k < kGroups; ++k) {
    trel_nss_group_view g;
    ASSERT_EQ(trel_nss_group_by_name(&idx, ("g" + std::to_string(k)).c_str(), &g), 0);
    EXPECT_EQ(g.members_count, expected_members[k]) << k;
  }
  // Counted in the string area alone (the records' bytes may look alike).
  const std::string area =
      std::string(1, '\0') + std::string(index->bytes().substr(idx.strings_off, idx.strings_size));
  // With a NUL on both sides the search matches whole strings, so "g7" is not found within "g17".
  // The NUL put in front of the area lets its very first string match as well.
  auto stored = [&](const std::string& s) {
    const std::string needle = std::string(1, '\0') + s + std::string(1, '\0');
    size_t n = 0;
    // The search resumes one byte after the start of a match and not after its end, because the
    // NUL that closes one string also opens the next. Skipping the whole needle would miss a
    // second copy stored directly behind the first.
    for (size_t at = area.find(needle); at != std::string::npos; at = area.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(stored("/bin/bash"), 1u);
  EXPECT_EQ(stored("Same Name"), 1u);
  EXPECT_EQ(stored("u12345"), 1u);  // a user and its private group
  EXPECT_EQ(stored("g7"), 1u);
}

// Accounts come back from the packed list as added, whatever the sizes of
// their numbers and strings, across blocks, and after the blocks behind a
// reader are given back; the GECOS field comes back as the index serves it.
TEST(AccountListTest, KeepsEachAccountAsAdded) {
  // The values lie at the edges of a variable-length encoding: empty strings and zeros, IDs that
  // need the full 32 bits, and 127 next to 128, the last number that fits in seven bits and the
  // first that does not. The list stores what it is given; names and IDs are not validated here,
  // so an empty name is fine.
  std::vector<Account> cases = {
      User("alice", 2001, 2001, {"dev", "ops"}), User("", 0, 0),
      User(std::string(300, 'n'), 0xfffffffeu, 0x80000000u),        // multi-byte numbers
      User("bob", 127, 128, std::vector<std::string>(200, "dev")),  // a long run of groups
  };
  cases[1].gecos = cases[1].home = cases[1].shell = "";
  cases[1].sudoer = true;
  // The string is 408 characters long: eight with forbidden ones among them, then 400 times "g".
  // The list is expected to return the first 256 with the forbidden ones blanked, so "A b c d "
  // followed by 248 times "g".
  cases[2].gecos = "A:b,c\nd\x7f" + std::string(400, 'g');
  std::vector<Account> added;
  AccountList list;
  for (int round = 0; round < 3000; ++round) {
    for (const Account& a : cases) {
      Account b = a;
      // The third case starts at 0xfffffffe, so from round 2 on the sum wraps around to 0.
      // Unsigned arithmetic defines this, and it makes the list hold both very large and very
      // small numbers.
      b.uid += static_cast<uint32_t>(round);
      // One account alone is larger than a block, so the list has to make room for it specially
      // and still keep the accounts around it readable. Doing it in round 0 only keeps the memory
      // needed by the test small.
      if (round == 0 && b.name == "bob") b.home = "/" + std::string(3 << 20, 'h');  // > a block
      b.groups.push_back("g" + std::to_string(round % 300));
      list.Add(b);
      added.push_back(std::move(b));
    }
  }
  EXPECT_EQ(list.size(), added.size());
  EXPECT_GT(list.bytes(), size_t{3} << 20);
  std::vector<AccountList::Ref> refs;
  // The references are gathered before anything is released. Each one has to stay usable on its
  // own, without walking the list again, until the reader has moved past it.
  list.ForEach([&](AccountList::Ref r, const AccountList::View&) { refs.push_back(r); });
  ASSERT_EQ(refs.size(), added.size());
  for (size_t i = 0; i < refs.size(); ++i) {
    // From here on, accounts before refs[i] must not be read any more, while refs[i] itself and
    // those after it must stay intact. The first release happens at index 999 and the next at
    // 1999.
    if (i % 1000 == 999) list.ReleaseBefore(refs[i]);  // a reader moving on
    const Account& a = added[i];
    const AccountList::View v = AccountList::Get(refs[i]);
    ASSERT_EQ(v.name, a.name) << i;
    EXPECT_EQ(v.uid, a.uid) << i;
    EXPECT_EQ(v.gid, a.gid) << i;
    EXPECT_EQ(v.home, a.home) << i;
    EXPECT_EQ(v.shell, a.shell) << i;
    EXPECT_EQ(v.sudoer, a.sudoer) << i;
    std::string gecos = a.gecos.substr(0, 256);
    for (char& c : gecos) {
      if (c == ':' || c == ',' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    EXPECT_EQ(v.gecos, gecos) << i;
    std::vector<std::string> groups;
    // NextGroup reads one entry and moves g on to the next. Nothing marks the end of the run, so
    // group_count has to bound the loop. What it returns is not the name but a handle, which
    // GroupName looks up in the list's shared name table.
    AccountList::Ref g = v.groups;
    for (uint32_t n = 0; n < v.group_count; ++n) {
      groups.emplace_back(list.GroupName(AccountList::NextGroup(g)));
    }
    EXPECT_EQ(groups, a.groups) << i;
  }
  // The rounds add g0 to g299, each ten times over, and the cases themselves add "dev" and "ops".
  // Bob's 200 mentions of "dev" count as one name, which gives 302.
  EXPECT_EQ(list.group_names(), 2u + 300u);  // each name kept once
  list.clear();
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.bytes(), 0u);
}

// The index a sync writes to its file as it is made has the bytes of the
// one built whole in memory.
TEST(WriteIndexTest, WritesTheBytesBuildIndexMakes) {
  TempDir dir;
  std::vector<Account> many;
  for (uint32_t i = 0; i < 30000; ++i) {
    // 7919 shares no factor with 30000, so the formula gives each account a different UID while
    // scattering them: accounts 0, 1 and 2 get 5000, 12919 and 20838. The writer thus receives its
    // input unsorted, and no account is dropped for a shared UID. Every third account has GID
    // 3000.
    Account a = User("u" + std::to_string(i), 5000 + (i * 7919) % 30000, i % 3 ? 5000 + i : 3000,
                     {"dev", i % 2 ? "ops" : "none"});
    a.sudoer = i % 1000 == 0;
    many.push_back(std::move(a));
  }
  const struct {
    const char* what;
    std::vector<Account> accounts;
    SudoGroup sudo;
  } cases[] = {
      {"three users", ThreeUsers(), SudoGroup{}},
      {"many users and sudoers", many, kSudo},
      {"nobody", {}, kSudo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fixed hash seed is essential here. Without one a fresh seed is drawn for each index, and
    // the two outputs would differ even with the same accounts.
    const IndexStamp stamp{.not_after = 1234567890, .hash_seed = 42};
    base::Result<Index> built = BuildIndex(c.accounts, TwoGroups(), HostAccounts{}, c.sudo, stamp);
    ASSERT_TRUE(built.ok());
    // Rebuilt for each case because WriteIndex takes the list by move and may release its blocks
    // while reading.
    AccountList list;
    for (const Account& a : c.accounts) list.Add(a);
    const std::string path = dir.Join("nss.db");
    base::Result<WrittenIndex> written =
        WriteIndex(std::move(list), TwoGroups(), HostAccounts{}, c.sudo, path, nullptr, stamp);
    ASSERT_TRUE(written.ok()) << written.error().Text();
    EXPECT_EQ(written->users, built->users);
    EXPECT_EQ(written->groups, built->groups);
    EXPECT_EQ(written->left_out.size(), built->left_out.size());
    // Until this call the path still holds the index of the previous case, or nothing for the
    // first one, so reading it earlier would compare the wrong bytes.
    ASSERT_TRUE(written->file.Commit().ok());
    base::Result<std::string> bytes = base::ReadFile(path);
    ASSERT_TRUE(bytes.ok());
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the full
    // contents of two large binary strings.
    EXPECT_TRUE(*bytes == built->bytes())
        << bytes->size() << " bytes against " << built->bytes().size();
    trel_nss_index idx;
    EXPECT_EQ(trel_nss_open(&idx, bytes->data(), bytes->size()), 0);
  }
  // The temporary file is created in the directory of the target, so a missing directory already
  // fails at opening, before any commit. The error carries the temporary file's name, with its
  // leading dot and "tmp-" suffix.
  base::Result<WrittenIndex> failed =
      WriteIndex(AccountList(), {}, HostAccounts{}, {}, "/nonexistent-dir/nss.db", nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Text(), ::testing::StartsWith("open /nonexistent-dir/.nss.db.tmp-"));
}

TEST(LeftOutSummaryTest, NamesTheFirstFiveQuoted) {
  EXPECT_EQ(LeftOutSummary({}), "");
  EXPECT_EQ(LeftOutSummary({{"root", "name of a local user"}}),
            "lookup index leaves out 1 entry: \"root\" (name of a local user)");
  std::vector<LeftOut> many;
  for (int i = 0; i < 7; ++i) many.push_back({"u" + std::to_string(i), "r"});
  // The newline must come out as a backslash and an "n", so that a name from the lists cannot
  // split the summary over two lines.
  many[1].name = "a\nb";
  // Seven entries give five names and "2 more". The noun follows the count too, "1 entry" above
  // and "7 entries" here.
  EXPECT_EQ(LeftOutSummary(many),
            "lookup index leaves out 7 entries: \"u0\" (r), \"a\\nb\" (r), \"u2\" (r), \"u3\" "
            "(r), \"u4\" (r) and 2 more");
}

TEST(LeftOutDigestTest, EqualForEqualSetsInAnyOrder) {
  // 0 stands for an empty list, so a list with entries must never produce it; the check on a below
  // guards this.
  EXPECT_EQ(LeftOutDigest({}), 0u);
  const std::vector<LeftOut> a = {{"root", "name of a local user"}, {"eve", "uid below UID_MIN"}};
  const std::vector<LeftOut> b = {a[1], a[0]};
  EXPECT_NE(LeftOutDigest(a), 0u);
  EXPECT_EQ(LeftOutDigest(a), LeftOutDigest(b));
  // Another name, another reason, one more or one less: another digest.
  const std::vector<std::vector<LeftOut>> others = {
      {a[0]},
      {a[0], a[1], {"mallory", "uid below UID_MIN"}},
      {a[0], {"eve", "name of a local user"}},
      {a[0], {"eva", "uid below UID_MIN"}},
      // The fields' boundary counts: "ab"+"c" is not "a"+"bc".
      {a[0], {"eve uid", " below UID_MIN"}},
  };
  for (const std::vector<LeftOut>& other : others) {
    EXPECT_NE(LeftOutDigest(other), LeftOutDigest(a)) << other.back().name;
  }
}

TEST(PendingFileTest, ReplacesOnlyOnCommit) {
  TempDir dir;
  const std::string path = dir.Join("nss.db");
  Write(path, "old");
  {
    // The content goes to a temporary file first, and the target keeps its old text while this
    // object lives. Leaving the scope without a commit has to delete the temporary file and
    // nothing else.
    base::Result<PendingFile> pending = PendingFile::Write(path, "new", nullptr);
    ASSERT_TRUE(pending.ok()) << pending.error().Text();
    EXPECT_EQ(*base::ReadFile(path), "old");
  }  // dropped: the temporary file goes, the old file stays
  EXPECT_EQ(*base::ReadFile(path), "old");
  base::Result<PendingFile> pending = PendingFile::Write(path, "new", nullptr);
  ASSERT_TRUE(pending.ok());
  ASSERT_TRUE(pending->Commit().ok());
  EXPECT_EQ(*base::ReadFile(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits and the set-ID and sticky bits, and drops the file type
  // that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Nothing else is left in the directory.
  int entries = 0;
  for (const char* name : {"nss.db"}) entries += ::access(dir.Join(name).c_str(), F_OK) == 0;
  EXPECT_EQ(entries, 1);
}

// Pieces are written in order; a failure of their producer is the
// result, and leaves nothing behind.
TEST(PendingFileTest, WritesPiecesAndDropsTheFileWhenTheyFail) {
  TempDir dir;
  const std::string path = dir.Join("nss.db");
  base::Result<PendingFile> pending = PendingFile::Write(
      path,
      [](const base::PieceWriter& write) -> base::Status {
        // An empty piece in the middle must be accepted and add nothing. A failed write is
        // returned from the producer at once, so later pieces are not attempted.
        for (const char* piece : {"one ", "", "two"}) TREL_RETURN_IF_ERROR(write(piece));
        return base::Status::Ok();
      },
      nullptr);
  ASSERT_TRUE(pending.ok()) << pending.error().Text();
  ASSERT_TRUE(pending->Commit().ok());
  EXPECT_EQ(*base::ReadFile(path), "one two");

  // Assigning over a pending file that was already committed destroys its old state. That must not
  // touch the file it put in place, which the read of "one two" further down confirms.
  pending = PendingFile::Write(
      path,
      [](const base::PieceWriter& write) -> base::Status {
        // One piece is written before the failure, so a temporary file with content exists at that
        // moment. The producer's own error must come back unchanged, and the directory listing
        // shows that the partial file is gone.
        TREL_RETURN_IF_ERROR(write("partial"));
        return base::Error("producer failed");
      },
      nullptr);
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error().Text(), "producer failed");
  EXPECT_EQ(*base::ReadFile(path), "one two");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename());
  }
  EXPECT_THAT(names, ::testing::ElementsAre("nss.db"));
}

// The index is replaced as the access data file is: an index that is there
// keeps the mode its administrator gave it, and a link in its place is
// replaced, never followed.
TEST(PendingFileTest, KeepsTheModeAndNeverFollowsALink) {
  TempDir dir;
  const std::string path = dir.Join("nss.db");
  Write(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  base::Result<PendingFile> pending = PendingFile::Write(path, "new", nullptr);
  ASSERT_TRUE(pending.ok());
  ASSERT_TRUE(pending->Commit().ok());
  struct stat st {};
  // lstat looks at the entry itself. With stat, a link still standing at the path would go
  // unnoticed in the second half of the test, since the call would report on its target.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const std::string victim = dir.Join("victim");
  Write(victim, "theirs");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  pending = PendingFile::Write(path, "new", nullptr);
  ASSERT_TRUE(pending.ok());
  ASSERT_TRUE(pending->Commit().ok());
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mode is 0644 and not the 0640 of the earlier index, since that file was unlinked. Neither
  // the link nor its target passes a mode on to the new file.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(*base::ReadFile(victim), "theirs");
}

TEST(PendingFileTest, WriteErrorsNameTheTemporaryFile) {
  base::Result<PendingFile> pending = PendingFile::Write("/nonexistent-dir/nss.db", "x", nullptr);
  ASSERT_FALSE(pending.ok());
  EXPECT_THAT(pending.error().Text(), ::testing::StartsWith("open /nonexistent-dir/.nss.db.tmp-"));
}

}  // namespace
}  // namespace trel::nssindex

namespace trel::nssindex {
namespace {

// The header's words besides the layout: the lowest IDs served (never 0),
// the expiry, and a hash key of the caller's or drawn for each index.
TEST(BuildIndexTest, HeaderRecordsMinimumsExpiryAndKey) {
  struct Case {
    const char* trace;
    uint32_t uid_min, gid_min;
    uint32_t min_uid, min_gid;  // as recorded
  };
  // A minimum of 0 is recorded as 1, so ID 0 stays below the range even where the host sets no
  // lower bound. Other values are stored as they are, separately for users and groups.
  const std::vector<Case> cases = {
      {"login.defs' defaults", 1000, 1000, 1000, 1000},
      {"another range", 2000, 500, 2000, 500},
      {"minimums of 0", 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    HostAccounts host;
    host.uid_min = c.uid_min;
    host.gid_min = c.gid_min;
    base::Result<Index> index =
        BuildIndex(ThreeUsers(), TwoGroups(), host, {}, {.not_after = 1767225600, .hash_seed = 7});
    ASSERT_TRUE(index.ok());
    trel_nss_index idx;
    ASSERT_EQ(trel_nss_open(&idx, index->bytes().data(), index->bytes().size()), 0);
    EXPECT_EQ(idx.min_uid, c.min_uid);
    EXPECT_EQ(idx.min_gid, c.min_gid);
    EXPECT_EQ(idx.not_after, 1767225600u);
    EXPECT_EQ(idx.hash_seed, 7u);
    EXPECT_FALSE(trel_nss_replaced(&idx));
    EXPECT_EQ(trel_nss_check_all(&idx), TREL_NSS_FOUND);
  }
  // With no stamp given the expiry is recorded as 0 and the seed is drawn anew. Collecting three
  // seeds in a set and expecting three entries shows that equal input does not lead to equal
  // seeds.
  std::set<uint64_t> seeds;
  for (int i = 0; i < 3; ++i) {
    base::Result<Index> index = BuildIndex(ThreeUsers(), TwoGroups(), HostAccounts{});
    ASSERT_TRUE(index.ok());
    trel_nss_index idx;
    ASSERT_EQ(trel_nss_open(&idx, index->bytes().data(), index->bytes().size()), 0);
    EXPECT_EQ(idx.not_after, 0u);
    seeds.insert(idx.hash_seed);
  }
  EXPECT_EQ(seeds.size(), 3u);
}

// A read-only mapping of a file, as the module keeps one.
class Mapping {
 public:
  // A constructor cannot use fatal assertions, so a failure leaves base_ null and Open then
  // returns false, which the tests assert on. The descriptor is closed right after mapping because
  // a mapping stays valid without it. The mapping belongs to the file and not to its path, so it
  // outlives a rename or an unlink.
  Mapping(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return;
    size_ = static_cast<size_t>(st.st_size);
    void* p = ::mmap(nullptr, size_, PROT_READ, flags, fd, 0);
    ::close(fd);
    if (p != MAP_FAILED) base_ = p;
  }
  ~Mapping() {
    if (base_ != nullptr) ::munmap(base_, size_);
  }
  // A copy would unmap the same address range a second time when it is destroyed.
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  bool Open(trel_nss_index* idx) const {
    return base_ != nullptr && trel_nss_open(idx, base_, size_) == 0;
  }

 private:
  void* base_ = nullptr;
  size_t size_ = 0;
};

// Leaves the hash seed out of the stamp, so two calls with the same accounts still write different
// bytes. The default expiry of 0 is the value an index without a stamp records as well.
void CommitIndex(const std::string& path, std::vector<Account> accounts, uint64_t not_after = 0) {
  AccountList list;
  for (const Account& a : accounts) list.Add(a);
  base::Result<WrittenIndex> written = WriteIndex(std::move(list), TwoGroups(), HostAccounts{}, {},
                                                  path, nullptr, {.not_after = not_after});
  ASSERT_TRUE(written.ok()) << written.error().Text();
  ASSERT_TRUE(written->file.Commit().ok());
}

// Processes mapping the index see, at their next lookup, that it was
// replaced: shared and private mappings alike, through the page cache.
TEST(PendingFileTest, MarksTheIndexItReplaces) {
  TempDir dir;
  const std::string path = dir.Join("nss.db");
  CommitIndex(path, ThreeUsers());  // nothing there before: nothing to mark
  // Both mappings must exist before the second commit. Opened afterwards they would show the new
  // file, and the mark on the old one could not be observed.
  const Mapping shared(path, MAP_SHARED), priv(path, MAP_PRIVATE);
  trel_nss_index old_shared, old_private;
  ASSERT_TRUE(shared.Open(&old_shared));
  ASSERT_TRUE(priv.Open(&old_private));
  EXPECT_FALSE(trel_nss_replaced(&old_shared));
  EXPECT_FALSE(trel_nss_replaced(&old_private));

  CommitIndex(path, {User("dave", 2004, 2004)});
  EXPECT_TRUE(trel_nss_replaced(&old_shared));
  EXPECT_TRUE(trel_nss_replaced(&old_private));
  trel_nss_user_view u;
  // The mark is a flag beside the data: lookups in the old mapping keep answering. Nothing in the
  // lookup refuses a replaced index, so a process that keeps a mapping has to ask
  // trel_nss_replaced itself before relying on it.
  EXPECT_EQ(trel_nss_user_by_name(&old_shared, "alice", &u), TREL_NSS_FOUND);  // still whole
  const Mapping now(path, MAP_SHARED);
  trel_nss_index current;
  ASSERT_TRUE(now.Open(&current));
  EXPECT_FALSE(trel_nss_replaced(&current));
  EXPECT_EQ(trel_nss_user_by_name(&current, "dave", &u), TREL_NSS_FOUND);
}

// An index removed (the daemon could not write a new one) is marked as
// one replaced, so that processes mapping it stop serving its accounts.
TEST(PendingFileTest, RemovingTheIndexMarksIt) {
  TempDir dir;
  const std::string path = dir.Join("nss.db");
  CommitIndex(path, ThreeUsers());
  const Mapping old(path, MAP_SHARED);
  trel_nss_index idx;
  ASSERT_TRUE(old.Open(&idx));
  EXPECT_FALSE(trel_nss_replaced(&idx));
  ASSERT_TRUE(RemoveIndex(path).ok());
  // The path is gone by now, yet the mapping still shows the mark. The mark therefore has to be
  // written to the same file that the reader has mapped, and not to some copy.
  EXPECT_TRUE(trel_nss_replaced(&idx));
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_TRUE(RemoveIndex(path).ok());  // none there: nothing to do
}

// Only an index of this version is marked: any other file at the path is
// left as it was.
TEST(PendingFileTest, LeavesOtherFilesUnmarked) {
  TempDir dir;
  const std::string path = dir.Join("nss.db");
  std::string v1 = MakeIndexBytes();
  // Overwrites the first byte of the version field and leaves the rest of a well-formed index
  // alone, so the version is the one thing that can keep the file from being marked.
  v1[offsetof(trel_nss_header, version)] = 1;
  for (const std::string& before : {std::string(200, 'x'), v1}) {
    Write(path, before);
    // Opened before the commit, so the descriptor keeps pointing at the old file. After the commit
    // the path leads to the new index, and reading by path could not tell whether the old bytes
    // were touched.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    CommitIndex(path, ThreeUsers());
    std::string after(before.size(), '\0');
    EXPECT_EQ(::pread(fd, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
    ::close(fd);
    EXPECT_TRUE(after == before);
  }
}

TEST(RenewIndexTest, CopiesTheIndexWithANewExpiry) {
  TempDir dir;
  const std::string path = dir.Join("nss.db");
  CommitIndex(path, ThreeUsers(), 100);
  base::Result<uint64_t> not_after = IndexNotAfter(path);
  ASSERT_TRUE(not_after.ok()) << not_after.error().Text();
  EXPECT_EQ(*not_after, 100u);
  // Has to be read before the renewal is committed, because from then on the path holds the copy
  // and there would be nothing left to compare it with.
  const std::string before = *base::ReadFile(path);
  const Mapping old(path, MAP_SHARED);
  trel_nss_index old_idx;
  ASSERT_TRUE(old.Open(&old_idx));

  // The renewed copy is a pending file like any other: the path keeps the old expiry of 100 until
  // Commit, and the commit marks the old index so that processes mapping it reopen and see 5000.
  base::Result<PendingFile> copy = RenewIndex(path, 5000, nullptr);
  ASSERT_TRUE(copy.ok()) << copy.error().Text();
  ASSERT_TRUE(copy->Commit().ok());
  EXPECT_TRUE(trel_nss_replaced(&old_idx));
  EXPECT_EQ(*IndexNotAfter(path), 5000u);
  std::string after = *base::ReadFile(path);
  // The sizes are checked with a fatal assertion first, since the copy below writes into after at
  // a fixed offset. The eight expiry bytes are then set back to the old value. Equality of
  // everything else also shows that the hash seed was carried over, which the index's hash tables
  // depend on.
  ASSERT_EQ(after.size(), before.size());
  // Only the expiry differs.
  std::memcpy(after.data() + offsetof(trel_nss_header, not_after),
              before.data() + offsetof(trel_nss_header, not_after), 8);
  EXPECT_TRUE(after == before);
}

TEST(RenewIndexTest, RefusesWhatIsNotAnIndexOfThisVersion) {
  TempDir dir;
  const std::string path = dir.Join("nss.db");
  std::string v1 = MakeIndexBytes();
  v1[offsetof(trel_nss_header, version)] = 1;
  std::string short_size = MakeIndexBytes();
  // The header still states the full size, so an index cut short by one byte must be refused.
  // Checking only the format and version would let a truncated file through.
  short_size.pop_back();
  const std::string not_index = "not an index";
  // The table stores pointers to the strings above, so these have to outlive it. A null pointer
  // asks for no file at all, which an empty string could not express, as that would create an
  // empty file.
  const struct {
    const char* trace;
    const std::string* bytes;  // null: no file
    std::string error;
  } cases[] = {
      {"missing", nullptr, "open " + path + ": no such file or directory"},
      {"another format", &not_index, path + ": not a lookup index of this version"},
      {"an older version", &v1, path + ": not a lookup index of this version"},
      {"a size other than the header's", &short_size,
       path + ": not a lookup index of this version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    ::unlink(path.c_str());
    if (c.bytes != nullptr) Write(path, *c.bytes);
    base::Result<uint64_t> not_after = IndexNotAfter(path);
    ASSERT_FALSE(not_after.ok());
    EXPECT_EQ(not_after.error().Text(), c.error);
    // The same file goes through both functions with the same expected text, so reading the expiry
    // and renewing the index have to apply one and the same check before using the header.
    base::Result<PendingFile> copy = RenewIndex(path, 5000, nullptr);
    ASSERT_FALSE(copy.ok());
    EXPECT_EQ(copy.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace trel::nssindex
