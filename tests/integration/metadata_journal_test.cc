// The access journal and the dry run of trel-ssh-metadata: the built daemon
// against trel-regserver on 127.0.0.1, the server's lists changed between
// syncs.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "daemon_fixture.h"
#include "nssindex/reader.h"
#include "support/process.h"
#include "support/regserver.h"
#include "support/silent_listener.h"

namespace trel::itest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Upper bound for one wait, and for one dry run launched through RunProcess. The waits poll, so it
// costs time only when the awaited thing never comes.
constexpr std::chrono::seconds kLimit{30};

// ana stays, bo is removed, cy is new.
constexpr char kAnaAndCy[] = R"({"posix_users": [
  {"username": "ana", "uid": 1001, "gid": 1001,
   "user": {"groups": [{"posix_groups": [{"name": "dev", "gid": 500, "managed": true}]}]}},
  {"username": "cy", "uid": 1003, "gid": 1003}]})";

// The daemon runs with a period of one hour, so past its first sync it syncs only when a test
// sends SIGHUP. That lets a test swap the users list between two syncs and know which sync read
// which list.
class JournalTest : public DaemonFixture {
 protected:
  // The first call starts the server with both lists. Later calls overwrite only the users file
  // under the same server, so the host ID and the sudoers list stay as they were and a following
  // sync sees one changed list.
  void Serve(const std::string& users) {
    if (!server_) {
      ServeLists({}, {{"users", users}, {"sudoers", kOneSudoer}});
      return;
    }
    const std::string path = server_->state().HostListFile(server_->state().host_id(), "users");
    ASSERT_TRUE(base::WriteFile(path, users, 0644).ok());
  }

  // Counts what is logged already, so text from an earlier sync satisfies it at once; to wait for
  // a repeat, pass a higher `times`.
  bool WaitForLog(const std::string& text, int times = 1) {
    return WaitFor([&] { return LogCount(text) >= times; }, kLimit);
  }

  // The journal's lines, each parsed.
  std::vector<nlohmann::json> Journal() const {
    std::vector<nlohmann::json> out;
    base::Result<std::string> text = base::ReadFile(journal());
    // A missing journal and an empty one both come back as no lines, so a test that cares about
    // the difference has to read the file itself.
    if (!text.ok()) return out;
    size_t start = 0;
    while (start < text->size()) {
      size_t end = text->find('\n', start);
      EXPECT_NE(end, std::string::npos) << "a journal line without its newline";
      // The check above does not stop the loop, so the unfinished line is still taken. With "a\nb"
      // the second line starts at 2, end becomes 3, "b" is parsed, and start becomes 4, past the
      // size, which ends the loop.
      if (end == std::string::npos) end = text->size();
      out.push_back(nlohmann::json::parse(text->substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }
  std::vector<std::string> JournalChanges() const {
    std::vector<std::string> out;
    // A line without "change" adds an empty string, so it still shows up as an extra element in
    // the comparisons.
    for (const nlohmann::json& line : Journal()) out.push_back(line.value("change", ""));
    return out;
  }

  // Whether the lookup index serves `name`.
  bool IndexServes(const std::string& name) const {
    // Read anew on each call, so the answer is for the index as it is on disk now. A file that
    // cannot be read is recorded as a failure too, so EXPECT_FALSE(IndexServes(...)) cannot pass
    // merely because there is no index.
    base::Result<std::string> bytes = base::ReadFile(dir_->File("nss.db"));
    EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
    if (!bytes.ok()) return false;
    trel_nss_index idx{};
    EXPECT_EQ(trel_nss_open(&idx, bytes->data(), bytes->size()), 0);
    trel_nss_user_view user{};
    return trel_nss_user_by_name(&idx, name.c_str(), &user) == 0;
  }
};

TEST_F(JournalTest, RevocationReachesFileIndexAndJournalInOneSync) {
  Serve(kTwoUsers);
  StartDaemon({"-sync-period", "1h"});
  ASSERT_TRUE(WaitForLog("initial access: 2 users, 1 sudoer")) << daemon_->Stderr();
  EXPECT_THAT(JournalChanges(), ElementsAre("initial access: 2 users, 1 sudoer"));
  const nlohmann::json first = Journal().at(0);
  EXPECT_EQ(first["event"], "initial_access");
  EXPECT_EQ(first["host_id"], server_->state().host_id());
  EXPECT_TRUE(IndexServes("bo"));

  // Unchanged lists: the second sync is answered 304 and records nothing.
  ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
  // This wait has to come before the list is swapped below: otherwise the sync asked for here
  // could already read the new list, and the 304 would never be seen.
  ASSERT_TRUE(WaitForLog("access data unchanged (not modified)")) << daemon_->Stderr();
  EXPECT_EQ(JournalChanges().size(), 1u);

  Serve(kAnaAndCy);
  ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitForLog("access data updated")) << daemon_->Stderr();
  // All three say so once that sync is over.
  const std::string file = *base::ReadFile(file_);
  // The quotes make this match the whole JSON string and not part of a longer name.
  EXPECT_THAT(file, Not(HasSubstr("\"bo\"")));
  EXPECT_THAT(file, HasSubstr("\"cy\""));
  EXPECT_FALSE(IndexServes("bo"));
  EXPECT_TRUE(IndexServes("cy"));
  // One sync adds the revocation before the grant, after the line that was there. Nothing is
  // written for ana, who is in both lists.
  EXPECT_THAT(JournalChanges(),
              ElementsAre("initial access: 2 users, 1 sudoer", "access revoked from bo",
                          "access granted to cy (uid 1003)"));
  EXPECT_EQ(LogCount("access revoked from bo"), 1);
  EXPECT_EQ(LogCount("access granted to cy (uid 1003)"), 1);
  const nlohmann::json revoked = Journal().at(1);
  EXPECT_EQ(revoked["event"], "access_revoked");
  EXPECT_EQ(revoked["user"], "bo");
  EXPECT_EQ(revoked["host_id"], server_->state().host_id());
  struct stat st {};
  ASSERT_EQ(::stat(journal().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(JournalTest, RecordsAChangeMadeWhileTheDaemonWasStopped) {
  Serve(kTwoUsers);
  StartDaemon({"-sync-period", "1h"});
  ASSERT_TRUE(WaitForLog("initial access")) << daemon_->Stderr();
  // Stopped before the list changes, so no running daemon can see the change. The next one starts
  // with no memory of bo and can report the revocation only from what was left on disk.
  EXPECT_TRUE(daemon_->Stop(SIGTERM).ExitedWith(0));

  Serve(kAnaAndCy);
  StartDaemon({"-sync-period", "1h"});
  ASSERT_TRUE(WaitForLog("access revoked from bo")) << daemon_->Stderr();
  EXPECT_THAT(JournalChanges(),
              ElementsAre("initial access: 2 users, 1 sudoer", "access revoked from bo",
                          "access granted to cy (uid 1003)"));

  // Started again with nothing changed: nothing recorded.
  EXPECT_TRUE(daemon_->Stop(SIGTERM).ExitedWith(0));
  StartDaemon({"-sync-period", "1h"});
  // The sync asked for runs after the first one (see Run): both are over
  // once it logs. SIGHUP is taken once the start line is out.
  ASSERT_TRUE(WaitForLog("starting")) << daemon_->Stderr();
  ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitFor([&] { return SyncsLogged() > 0; }, kLimit)) << daemon_->Stderr();
  EXPECT_EQ(JournalChanges().size(), 3u);
  // The journal still holds all three lines from before, but the log looked at here is that of the
  // daemon just started, which must not report them again.
  EXPECT_EQ(LogCount("access granted") + LogCount("access revoked") + LogCount("initial access"), 0)
      << daemon_->Stderr();
}

TEST_F(JournalTest, EmptyPathKeepsTheJournalInTheLogOnly) {
  Serve(kTwoUsers);
  StartDaemon({"-sync-period", "1h", "-access-journal", ""});
  ASSERT_TRUE(WaitForLog("initial access: 2 users, 1 sudoer")) << daemon_->Stderr();
  // Reads the file directly because Journal() would give no lines for an empty file as well as for
  // a missing one.
  EXPECT_FALSE(base::ReadFile(journal()).ok());
}

// Every file below `dir` (but the server's) with its content; directories
// as "/".
std::map<std::string, std::string> Tree(const std::string& dir, const std::string& skip) {
  // Walks with a list of directories still to read, "" being `dir` itself. Keys are paths relative
  // to `dir` in a sorted map, so two snapshots compare equal whatever order readdir gives.
  std::map<std::string, std::string> out;
  std::vector<std::string> todo = {""};
  while (!todo.empty()) {
    const std::string rel = todo.back();
    todo.pop_back();
    DIR* d = ::opendir((dir + "/" + rel).c_str());
    // Can happen when a running daemon removes a directory during the walk; its own entry stays in
    // the result, only its children are missing.
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      // `skip` applies to the top level only, and an empty `skip` leaves nothing out.
      if (name == "." || name == ".." || (rel.empty() && name == skip)) continue;
      const std::string path = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      ::lstat((dir + "/" + path).c_str(), &st);
      // lstat does not follow links, so a link to a directory is not walked into. If the entry is
      // gone by then, st is still zero and it is recorded as a file, "?@0.0:0" when it cannot be
      // read.
      if (S_ISDIR(st.st_mode)) {
        out[path] = "/";
        todo.push_back(path);
      } else {
        base::Result<std::string> text = base::ReadFile(dir + "/" + path);
        out[path] = text.ok() ? *text : "?";
        // Time and inode reveal a file rewritten or replaced with the same bytes. Directories
        // carry neither, so a run may create and remove its own temporary directory under TMPDIR
        // without the snapshots differing.
        out[path] += "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                     std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ino);
      }
    }
    ::closedir(d);
  }
  return out;
}

TEST_F(JournalTest, DryRunPrintsTheChangesAndWritesNothing) {
  Serve(kTwoUsers);
  StartDaemon({"-sync-period", "1h"});
  ASSERT_TRUE(WaitForLog("initial access")) << daemon_->Stderr();
  // With the daemon stopped, any difference between the snapshots can only come from the dry run.
  EXPECT_TRUE(daemon_->Stop(SIGTERM).ExitedWith(0));
  Serve(kAnaAndCy);
  // Made before the snapshot, as it would otherwise count as a difference. It lies inside the
  // compared tree, so a temporary directory left behind shows up.
  ASSERT_TRUE(base::MkdirAll(dir_->File("tmp"), 0700).ok());

  const std::map<std::string, std::string> before = Tree(dir_->path(), "server");
  ProcessOptions launch;
  // The paths are those of the stopped daemon: the dry run finds its access data there to compare
  // with, and a write to any of them would change the snapshot.
  launch.argv = {TREL_SSH_METADATA_BIN, "-dry-run",
                 "-sync-file",          file_,
                 "-state-file",         dir_->File("run/state.json"),
                 "-nss-file",           dir_->File("nss.db"),
                 "-access-journal",     journal(),
                 "-sudoers-file",       dir_->File("sudoers")};
  launch.env["HOME"] = dir_->path();
  launch.env["TRELPATH"] = server_->state().Home();
  launch.env["TREL_SPOOL_DIR"] = dir_->File("spool");
  launch.env["TMPDIR"] = dir_->File("tmp");
  launch.time_limit = kLimit;
  base::Result<ProcessResult> run = RunProcess(launch);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_TRUE(run->ExitedWith(0)) << run->Describe();
  // The whole output is compared. bo gone and cy new make the 2 changes; ana is in both lists and
  // counts for none.
  EXPECT_EQ(run->out,
            "access revoked from bo\n"
            "access granted to cy (uid 1003)\n"
            "dry run: 2 users, 1 sudoer, 2 groups; 2 changes; nothing written to " +
                file_ + "\n");
  EXPECT_EQ(Tree(dir_->path(), "server"), before);

  // With no access data file yet: the initial line.
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  // Taken again because the unlink itself changed the tree; the failing run below is compared with
  // this one too.
  const std::map<std::string, std::string> empty = Tree(dir_->path(), "server");
  run = RunProcess(launch);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_TRUE(run->ExitedWith(0)) << run->Describe();
  EXPECT_EQ(run->out,
            "initial access: 2 users, 1 sudoer\n"
            "dry run: 2 users, 1 sudoer, 2 groups; no access data file yet; nothing written to " +
                file_ + "\n");
  EXPECT_EQ(Tree(dir_->path(), "server"), empty);

  // A sync that would fail: status 1, its usual error, still nothing written.
  ASSERT_TRUE(server_->Stop().ExitedWith(0));
  server_.reset();
  run = RunProcess(launch);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_TRUE(run->ExitedWith(1)) << run->Describe();
  EXPECT_THAT(run->out, IsEmpty());
  EXPECT_THAT(run->err, HasSubstr("error syncing user access data: "));
  EXPECT_EQ(Tree(dir_->path(), "server"), empty);
}

// A dry run waiting on a server that never answers stops at SIGINT or
// SIGTERM at once, with its own line and the shell's status for the signal,
// its directory removed; it removes the directories killed runs left.
TEST_F(JournalTest, DryRunStopsAtASignalAndRemovesStaleDirectories) {
  // This server is started for its CA and the host's identity only. The configuration below points
  // the daemon at the silent listener instead.
  Serve(kTwoUsers);
  auto listener = SilentListener::Open();
  ASSERT_TRUE(listener.ok()) << listener.error().Text();
  const std::string home = dir_->File("silent-home");
  ASSERT_TRUE(WriteConfigHome(home, {.ca_url = listener->Url(),
                                     .root = server_->state().CaCert(),
                                     .crt = server_->state().IdentityCert(),
                                     .key = server_->state().IdentityKey()})
                  .ok());
  const std::string tmp = dir_->File("tmp");
  ASSERT_TRUE(base::MkdirAll(tmp, 0700).ok());
  // Named like a dry run's directory, the prefix and six letters or digits. The file inside means
  // that removing it takes more than an rmdir.
  const std::string stale = tmp + "/trel-ssh-dry-run-Ab3xYz";
  ASSERT_TRUE(base::MkdirAll(stale, 0700).ok());
  ASSERT_TRUE(base::WriteFile(stale + "/access.json", "{}", 0600).ok());
  // Not a dry run's: left alone.
  ASSERT_TRUE(base::MkdirAll(tmp + "/trel-ssh-dry-run-other-name", 0700).ok());

  // The shell's status is 128 plus the signal number: SIGINT is 2, giving 130, and SIGTERM is 15,
  // giving 143.
  for (const auto& [sig, name, status] :
       {std::tuple{SIGINT, "SIGINT", 130}, std::tuple{SIGTERM, "SIGTERM", 143}}) {
    StartDaemon({"-dry-run"}, {{"TRELPATH", home}, {"TMPDIR", tmp}});
    // The run's own directory is there (and the stale one gone); what the
    // run puts in it while it waits is its own business.
    ASSERT_TRUE(WaitFor(
        [&] {
          size_t runs = 0;
          for (const auto& [path, what] : Tree(tmp, "")) {
            if (path.find('/') == std::string::npos && path != "trel-ssh-dry-run-other-name") {
              // The stale directory counts 2 so that the sum is 1 only when it is gone and the
              // run's own is there: stale alone gives 2, both give 3, neither gives 0.
              runs += path == "trel-ssh-dry-run-Ab3xYz" ? 2 : 1;
            }
          }
          return runs == 1;
        },
        kLimit));
    // The directory's presence does not show that the request has been sent, so the run gets time
    // to reach the wait that the signal must interrupt.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the request is waiting
    const auto sent = std::chrono::steady_clock::now();
    ProcessResult r = daemon_->Stop(sig, std::chrono::seconds(5));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
    EXPECT_TRUE(r.ExitedWith(status)) << r.Describe();
    EXPECT_THAT(r.err,
                HasSubstr(std::string("dry run stopped by ") + name + ": nothing written\n"));
    EXPECT_THAT(r.out, IsEmpty());
    // Snapshot after the exit: only the directory with the other name may remain, so the run's own
    // must be gone. The second pass starts with no stale one, so there it is the signal alone that
    // is tested.
    std::map<std::string, std::string> left = Tree(tmp, "");
    EXPECT_EQ(left.size(), 1u);
    EXPECT_EQ(left.count("trel-ssh-dry-run-other-name"), 1u);
  }
  EXPECT_FALSE(base::Stat(stale).ok());
  // Only dry runs were started in this test, so the access data file must never have come into
  // being.
  EXPECT_FALSE(base::ReadFile(file_).ok()) << "nothing written";
}

}  // namespace
}  // namespace trel::itest
