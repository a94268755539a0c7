// The daemon's lookup index end to end: trel-regserver serves the lists, the
// built daemon syncs, and getent answers through the built module.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "daemon_fixture.h"

namespace trel::itest {
namespace {

using ::testing::HasSubstr;

// alice and bob with the managed group dev; "root" (a local name) and
// mallory (UID 0) are not served, nor the managed group named like the
// host's root group.
constexpr char kUsers[] = R"({"posix_users": [
  {"user": {"display_name": "Alice",
            "groups": [{"posix_groups": [{"name": "dev", "gid": 3000, "managed": true},
                                         {"name": "root", "gid": 3001, "managed": true}]}]},
   "username": "alice", "uid": 2001, "gid": 2001},
  {"username": "bob", "uid": 2002, "gid": 3000, "shell": "/bin/zsh", "home_dir": "/srv/bob"},
  {"username": "root", "uid": 2003, "gid": 2003},
  {"username": "mallory", "uid": 0, "gid": 2005}
]})";

constexpr char kSudoers[] = R"({"posix_users": [
  {"username": "carol", "uid": 2004, "gid": 2004,
   "user": {"groups": [{"posix_groups": [{"name": "dev", "gid": 3000, "managed": true}]}]}}
]})";

class NssDaemonTest : public DaemonFixture {
 protected:
  // getent with glibc asking the module alone, on the daemon's index.
  ProcessResult Getent(const std::vector<std::string>& args) {
    ProcessOptions launch;
    launch.argv = {"/usr/bin/getent", "-s", "trel"};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env["LD_LIBRARY_PATH"] = TREL_NSS_MODULE_DIR;
    launch.env["TREL_NSS_FILE"] = dir_->File("nss.db");
    base::Result<ProcessResult> r = RunProcess(launch);
    return r.ok() ? *r : ProcessResult{};
  }

  void WaitForSync(int n) {
    ASSERT_TRUE(WaitFor([&] { return LogCount("synced ") + LogCount("access data updated") >= n; },
                        std::chrono::seconds(20)))
        << daemon_->Stderr();
  }
};

TEST_F(NssDaemonTest, GetentAnswersFromTheDaemonsIndex) {
  ServeLists({}, {{"users", kUsers}, {"sudoers", kSudoers}});
  StartDaemon({"-sync-period", "1h"});
  ASSERT_TRUE(
      WaitFor([&] { return base::ReadFile(dir_->File("nss.db")).ok(); }, std::chrono::seconds(20)))
      << daemon_->Stderr();

  ProcessResult r = Getent({"passwd", "alice"});
  EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_EQ(r.out, "alice:*:2001:2001:Alice:/home/alice:/bin/bash\n");
  r = Getent({"passwd", "carol"});  // a sudoer is an account too
  EXPECT_EQ(r.out, "carol:*:2004:2004::/home/carol:/bin/bash\n");
  r = Getent({"group", "dev"});
  EXPECT_EQ(r.out, "dev:*:3000:alice,carol\n");
  r = Getent({"group", "2001"});  // alice's private group
  EXPECT_EQ(r.out, "alice:*:2001:\n");
  r = Getent({"group", "trel-sudo"});  // the sudoers' group: carol alone
  EXPECT_EQ(r.out, "trel-sudo:*:59999:carol\n");
  r = Getent({"initgroups", "carol"});
  EXPECT_EQ(r.out, "carol                 3000 59999\n");
  for (const char* key : {"root", "mallory", "0"}) {
    EXPECT_TRUE(Getent({"passwd", key}).ExitedWith(2)) << key;
  }
  EXPECT_TRUE(Getent({"group", "3001"}).ExitedWith(2));

  // What was left out is logged once, and counted in the state file. The
  // index is in place a moment before the sync logs what it left out.
  const std::string left_out =
      "lookup index leaves out 3 entries: \"root\" (name of a local user), "
      "\"mallory\" (uid below UID_MIN), \"group root\" (name of a local group)";
  ASSERT_TRUE(WaitFor([&] { return LogCount(left_out) > 0; }, std::chrono::seconds(20)))
      << daemon_->Stderr();
  EXPECT_EQ(LogCount(left_out), 1) << daemon_->Stderr();
  // The state file is written once the sync has ended.
  base::Result<std::string> state = base::Error("not read");
  ASSERT_TRUE(WaitFor(
      [&] {
        state = base::ReadFile(dir_->File("run/state.json"));
        return state.ok() && state->find("\"nss_users\"") != std::string::npos;
      },
      std::chrono::seconds(20)));
  const base::Json doc = base::Json::parse(*state);
  EXPECT_EQ(doc["nss_users"], 3);
  EXPECT_EQ(doc["nss_groups"], 4);
  EXPECT_EQ(doc["nss_left_out"], 3);
  EXPECT_TRUE(doc["nss_error"].is_null());

  // A user removed at the server is gone at the next lookup after a sync.
  const std::string path = server_->state().HostListFile(server_->state().host_id(), "users");
  ASSERT_TRUE(base::WriteFile(path, R"({"posix_users": [{"username": "bob", "uid": 2002,
      "gid": 3000}]})",
                              0644)
                  .ok());
  const int before = LogCount("access data updated");
  ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
  ASSERT_TRUE(
      WaitFor([&] { return LogCount("access data updated") > before; }, std::chrono::seconds(20)))
      << daemon_->Stderr();
  EXPECT_TRUE(Getent({"passwd", "alice"}).ExitedWith(2));
  EXPECT_EQ(Getent({"passwd", "bob"}).out, "bob:*:2002:3000::/home/bob:/bin/bash\n");
}

// What the index leaves out is a warning at the first sync and whenever the
// set changes, and information while it stays the same, so that a journal
// filtered at warning shows changes, not every period's repeat. Standard
// error stands for the journal, so each line carries its priority.
TEST_F(NssDaemonTest, LeftOutIsAWarningOnlyWhenTheSetChanges) {
  ServeLists({}, {{"users", kUsers}});
  const std::string err_file = dir_->File("daemon.err");
  ASSERT_TRUE(base::WriteFile(err_file, "", 0644).ok());
  struct stat st {};
  ASSERT_EQ(::stat(err_file.c_str(), &st), 0);
  StartDaemon({"-sync-period", "1h"},
              {{"JOURNAL_STREAM", fmt::format("{}:{}", st.st_dev, st.st_ino)}});
  const std::string three = "lookup index leaves out 3 entries: ";
  auto sync_now = [&] {
    const int before = LogCount("access data updated");
    ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
    ASSERT_TRUE(
        WaitFor([&] { return LogCount("access data updated") > before; }, std::chrono::seconds(20)))
        << daemon_->Stderr();
  };
  ASSERT_TRUE(WaitFor([&] { return LogCount(three) == 1; }, std::chrono::seconds(20)))
      << daemon_->Stderr();
  sync_now();
  sync_now();
  // The same users with one more left out: "group root" stays, the local
  // names go, a UID 0 account comes.
  const std::string path = server_->state().HostListFile(server_->state().host_id(), "users");
  ASSERT_TRUE(base::WriteFile(path, R"({"posix_users": [
    {"username": "alice", "uid": 2001, "gid": 2001},
    {"username": "eve", "uid": 0, "gid": 2006}]})",
                              0644)
                  .ok());
  sync_now();
  sync_now();
  ProcessResult r = daemon_->Stop(SIGTERM);
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
  std::vector<std::string> left_out;  // the priority of each line, in order
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" lookup index leaves out ") != std::string::npos) {
      left_out.push_back(line.substr(0, 3) +
                         (line.find(three) != std::string::npos ? " three" : " one"));
    }
  }
  EXPECT_EQ(left_out,
            (std::vector<std::string>{"<4> three", "<6> three", "<6> three", "<4> one", "<6> one"}))
      << r.err;
}

// With its directory missing the index is not written, the sync still
// succeeds, and the reason is logged once however many syncs run.
TEST_F(NssDaemonTest, AnUnwritableIndexNeverFailsTheSync) {
  ServeLists({}, {{"users", kUsers}});
  StartDaemon({"-sync-period", "1h", "-nss-file", dir_->File("missing/nss.db")});
  ASSERT_TRUE(WaitFor([&] { return base::ReadFile(file_).ok(); }, std::chrono::seconds(20)));
  for (int i = 0; i < 2; ++i) {
    const int before = SyncsLogged();
    ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
    ASSERT_TRUE(WaitFor([&] { return SyncsLogged() > before; }, std::chrono::seconds(20)))
        << daemon_->Stderr();
  }
  EXPECT_EQ(LogCount("error writing lookup index: open " + dir_->File("missing/.nss.db.tmp-")), 1)
      << daemon_->Stderr();
}

// The sudo group's options reach the index: a GID a managed group has keeps
// the group out, logged; an empty name serves none.
TEST_F(NssDaemonTest, SudoGroupOptions) {
  ServeLists({}, {{"users", kUsers}, {"sudoers", kSudoers}});
  StartDaemon({"-sync-period", "1h", "-sudo-gid", "3000"});
  ASSERT_TRUE(
      WaitFor([&] { return base::ReadFile(dir_->File("nss.db")).ok(); }, std::chrono::seconds(20)))
      << daemon_->Stderr();
  // The index is in place a moment before the sync logs what it left out.
  const std::string left_out = "\"group trel-sudo\" (name or gid of a managed group)";
  ASSERT_TRUE(WaitFor([&] { return LogCount(left_out) > 0; }, std::chrono::seconds(20)))
      << daemon_->Stderr();
  EXPECT_EQ(LogCount(left_out), 1) << daemon_->Stderr();
  EXPECT_TRUE(Getent({"group", "trel-sudo"}).ExitedWith(2));
  EXPECT_EQ(Getent({"group", "3000"}).out, "dev:*:3000:alice,carol\n");
  daemon_.reset();

  ASSERT_EQ(::unlink(dir_->File("nss.db").c_str()), 0);
  StartDaemon({"-sync-period", "1h", "-sudo-group", "", "-sudo-gid", "4000"});
  ASSERT_TRUE(
      WaitFor([&] { return base::ReadFile(dir_->File("nss.db")).ok(); }, std::chrono::seconds(20)))
      << daemon_->Stderr();
  EXPECT_TRUE(Getent({"group", "trel-sudo"}).ExitedWith(2));
  EXPECT_TRUE(Getent({"group", "4000"}).ExitedWith(2));
  EXPECT_EQ(Getent({"group", "dev"}).out, "dev:*:3000:alice,carol\n");
}

// Duplicates through a real sync: the access data file keeps what the
// server sent, the daemon names the repeated names and UIDs once a sync,
// and the index serves none of a conflict (whichever entry came first) nor
// gives sudo through a sudoer entry of another UID. A managed group that
// takes a user's name leaves the private group out, logged; the state file
// lists every entry left out.
TEST_F(NssDaemonTest, DuplicatesAreNamedAndServedToNobody) {
  constexpr char kDuplicates[] = R"({"posix_users": [
    {"username": "alice", "uid": 2001, "gid": 2001},
    {"username": "dup", "uid": 3005, "gid": 3005},
    {"username": "bob", "uid": 2002, "gid": 2002,
     "user": {"groups": [{"posix_groups": [{"name": "bob", "gid": 3100, "managed": true}]}]}},
    {"username": "carol", "uid": 2004, "gid": 2004},
    {"username": "erin", "uid": 2006, "gid": 2006},
    {"username": "frank", "uid": 2007, "gid": 2007},
    {"username": "alice", "uid": 2001, "gid": 2009},
    {"username": "dup", "uid": 3006, "gid": 3006},
    {"username": "twin", "uid": 2007, "gid": 2008}
  ]})";
  constexpr char kDuplicateSudoers[] = R"({"posix_users": [
    {"username": "dup", "uid": 3006, "gid": 3006},
    {"username": "carol", "uid": 2104, "gid": 2004},
    {"username": "erin", "uid": 2006, "gid": 2006}
  ]})";
  ServeLists({}, {{"users", kDuplicates}, {"sudoers", kDuplicateSudoers}});
  StartDaemon({"-sync-period", "1h"});
  const std::string warning =
      "duplicate users in the lists: \"alice\", \"dup\", uid 2007 (\"frank\", \"twin\")";
  ASSERT_TRUE(WaitFor([&] { return LogCount(warning) > 0; }, std::chrono::seconds(20)))
      << daemon_->Stderr();

  for (const char* key : {"alice", "dup", "frank", "twin", "2001", "3005", "3006", "2007"}) {
    EXPECT_TRUE(Getent({"passwd", key}).ExitedWith(2)) << key;
  }
  EXPECT_EQ(Getent({"passwd", "bob"}).out, "bob:*:2002:2002::/home/bob:/bin/bash\n");
  EXPECT_EQ(Getent({"passwd", "carol"}).out, "carol:*:2004:2004::/home/carol:/bin/bash\n");
  // carol's sudoer entry names another UID: no sudo; erin's agrees.
  EXPECT_EQ(Getent({"group", "trel-sudo"}).out, "trel-sudo:*:59999:erin\n");
  EXPECT_EQ(Getent({"group", "bob"}).out, "bob:*:3100:bob\n");
  EXPECT_TRUE(Getent({"group", "2002"}).ExitedWith(2));

  const std::string left_out =
      "lookup index leaves out 5 entries: \"alice\" (entries of this name disagree), \"dup\" "
      "(entries of this name disagree), \"frank\" (uid of another user), \"twin\" (uid of "
      "another user), \"group bob\" (private group name taken)";
  ASSERT_TRUE(WaitFor([&] { return LogCount(left_out) > 0; }, std::chrono::seconds(20)))
      << daemon_->Stderr();
  base::Result<std::string> state = base::Error("not read");
  ASSERT_TRUE(WaitFor(
      [&] {
        state = base::ReadFile(dir_->File("run/state.json"));
        return state.ok() && state->find("\"nss_left_out_entries\"") != std::string::npos;
      },
      std::chrono::seconds(20)));
  const base::Json doc = base::Json::parse(*state);
  std::vector<std::string> entries;
  for (const base::Json& e : doc["nss_left_out_entries"]) {
    entries.push_back(e["name"].get<std::string>() + ": " + e["reason"].get<std::string>());
  }
  EXPECT_THAT(entries, ::testing::ElementsAre(
                           "alice: entries of this name disagree",
                           "dup: entries of this name disagree", "frank: uid of another user",
                           "twin: uid of another user", "group bob: private group name taken"));

  EXPECT_EQ(LogCount(warning), 1) << daemon_->Stderr();
  // The access data file keeps both of each, as the server sent them.
  const std::string file = *base::ReadFile(file_);
  EXPECT_NE(file.find("\"gid\": 2009"), std::string::npos);
  EXPECT_NE(file.find("\"uid\": 3006"), std::string::npos);
}

// The administrator's say, through real syncs and getent: what a list of
// users other tools treat specially becomes with the default rules and
// with the options, and what the access journal records for each (a user
// left out is not recorded as granted access).
TEST_F(NssDaemonTest, AdministratorsRulesDecideWhatIsServed) {
  constexpr char kSpecial[] = R"({"posix_users": [
    {"username": "alice", "uid": 2001, "gid": 2001},
    {"username": "+plus", "uid": 2002, "gid": 2002},
    {"username": "@at", "uid": 2003, "gid": 2003},
    {"username": "r\u043e\u043et", "uid": 2004, "gid": 2004},
    {"username": "bignum", "uid": 4294967294, "gid": 2005},
    {"username": "wide", "uid": 65535, "gid": 2006},
    {"username": "far", "uid": 70000, "gid": 70000},
    {"username": "slash", "uid": 2007, "gid": 2007, "home_dir": "/"},
    {"username": "roothome", "uid": 2008, "gid": 2008, "home_dir": "//root/"},
    {"username": "etcsub", "uid": 2009, "gid": 2009, "home_dir": "/etc/x"},
    {"username": "cmd", "uid": 2010, "gid": 2010, "shell": "/bin/sh -c id"},
    {"username": "zsh", "uid": 2011, "gid": 2011, "shell": "/bin/zsh", "home_dir": "/srv/zsh"}
  ]})";
  struct Case {
    const char* name;
    // The passwd line served, or "-" and why the account is left out: with
    // the defaults; with -fallback-homedir /home/%u -allowed-shells
    // /bin/bash -shell-fallback /bin/false -max-id 4294967293; with
    // -override-homedir /srv/%u/%U.
    std::string defaults, fallback, override_home;
  };
  const std::string plus_why = "-invalid name";
  const std::vector<Case> cases = {
      {"alice", "alice:*:2001:2001::/home/alice:/bin/bash",
       "alice:*:2001:2001::/home/alice:/bin/bash", "alice:*:2001:2001::/srv/alice/2001:/bin/bash"},
      {"+plus", plus_why, plus_why, plus_why},
      {"@at", plus_why, plus_why, plus_why},
      {"r\u043e\u043et", plus_why, plus_why, plus_why},
      {"bignum", "-uid above UID_MAX", "-uid above UID_MAX", "-uid above UID_MAX"},
      {"wide", "-uid above UID_MAX", "-reserved uid", "-uid above UID_MAX"},
      {"far", "-uid above UID_MAX", "far:*:70000:70000::/home/far:/bin/bash", "-uid above UID_MAX"},
      {"slash", "-system directory as home", "slash:*:2007:2007::/home/slash:/bin/bash",
       "slash:*:2007:2007::/srv/slash/2007:/bin/bash"},
      {"roothome", "-system directory as home", "roothome:*:2008:2008::/home/roothome:/bin/bash",
       "roothome:*:2008:2008::/srv/roothome/2008:/bin/bash"},
      {"etcsub", "-system directory as home", "etcsub:*:2009:2009::/home/etcsub:/bin/bash",
       "etcsub:*:2009:2009::/srv/etcsub/2009:/bin/bash"},
      {"cmd", "-invalid shell", "cmd:*:2010:2010::/home/cmd:/bin/false", "-invalid shell"},
      {"zsh", "zsh:*:2011:2011::/srv/zsh:/bin/zsh", "zsh:*:2011:2011::/srv/zsh:/bin/false",
       "zsh:*:2011:2011::/srv/zsh/2011:/bin/zsh"},
  };
  const std::vector<std::pair<std::vector<std::string>, std::string Case::*>> runs = {
      {{}, &Case::defaults},
      {{"-fallback-homedir", "/home/%u", "-allowed-shells", "/bin/bash", "-shell-fallback",
        "/bin/false", "-max-id", "4294967293"},
       &Case::fallback},
      {{"-override-homedir", "/srv/%u/%U"}, &Case::override_home},
  };
  ServeLists({}, {{"users", R"({"posix_users": []})"}});
  const std::string users = server_->state().HostListFile(server_->state().host_id(), "users");
  for (const auto& [options, want] : runs) {
    const std::string run = options.empty() ? "defaults" : options.front();
    ::unlink(file_.c_str());
    ::unlink(journal().c_str());
    ASSERT_TRUE(base::WriteFile(users, R"({"posix_users": []})", 0644).ok());
    std::vector<std::string> args = {"-sync-period", "1h"};
    args.insert(args.end(), options.begin(), options.end());
    StartDaemon(args);
    ASSERT_TRUE(WaitFor([&] { return base::ReadFile(journal()).ok(); }, std::chrono::seconds(20)))
        << daemon_->Stderr();
    // The list, at a sync whose changes the journal records one by one.
    ASSERT_TRUE(base::WriteFile(users, kSpecial, 0644).ok());
    const int before = LogCount("access data updated");
    ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
    ASSERT_TRUE(
        WaitFor([&] { return LogCount("access data updated") > before; }, std::chrono::seconds(20)))
        << daemon_->Stderr();
    base::Result<std::string> journal_text = base::ReadFile(journal());
    ASSERT_TRUE(journal_text.ok());
    for (const Case& c : cases) {
      const std::string& expected = c.*want;
      ProcessResult r = Getent({"passwd", c.name});
      base::Json granted;
      size_t pos = 0;
      for (size_t end; (end = journal_text->find('\n', pos)) != std::string::npos; pos = end + 1) {
        base::Json line = base::Json::parse(journal_text->substr(pos, end - pos));
        if (line["event"] == "access_granted" && line["user"] == c.name) granted = line;
      }
      ASSERT_TRUE(granted.is_object()) << run << ": " << c.name << "\n" << *journal_text;
      if (expected.front() == '-') {
        EXPECT_TRUE(r.ExitedWith(2)) << run << ": " << c.name << ": " << r.out;
        EXPECT_EQ(granted.value("served", true), false) << run << ": " << c.name;
        EXPECT_EQ(granted.value("reason", ""), expected.substr(1)) << run << ": " << c.name;
        EXPECT_THAT(granted.value("change", ""), HasSubstr("listed but not served: "));
      } else {
        EXPECT_EQ(r.out, expected + "\n") << run << ": " << c.name;
        EXPECT_FALSE(granted.contains("served")) << run << ": " << c.name;
      }
    }
    daemon_.reset();
  }
}

// The sudoers drop-in follows the served sudoers: written by UID when there
// are some, removed when there are none or the sudo group is off.
TEST_F(NssDaemonTest, SudoersDropInFollowsTheServedSudoers) {
  ServeLists({}, {{"users", kUsers}, {"sudoers", kSudoers}});
  const std::string dropin = dir_->File("sudoers");
  StartDaemon({"-sync-period", "1h"});
  ASSERT_TRUE(WaitFor([&] { return base::ReadFile(dropin).ok(); }, std::chrono::seconds(20)))
      << daemon_->Stderr();
  base::Result<std::string> text = base::ReadFile(dropin);
  EXPECT_THAT(*text, ::testing::EndsWith("\n#2004 ALL=(ALL:ALL) NOPASSWD: ALL\n"));
  daemon_.reset();

  StartDaemon({"-sync-period", "1h", "-sudo-group", ""});
  ASSERT_TRUE(WaitFor([&] { return !base::ReadFile(dropin).ok(); }, std::chrono::seconds(20)))
      << daemon_->Stderr();
  EXPECT_EQ(LogCount("sudoers drop-in " + dropin + " removed"), 1) << daemon_->Stderr();
}

}  // namespace
}  // namespace trel::itest
