// The files the daemon writes (access data file, state file, session spool,
// identity certificate), against a local user who can plant links in their
// place and against a stop at any moment: a planted link is replaced, never
// written through; a directory others can write is warned about once; a
// stop, or a kill and the next start, leaves no temporary file behind. The
// built programs against trel-regserver on 127.0.0.1.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "spool/record.h"
#include "support/host_launch.h"
#include "support/process.h"
#include "support/regserver.h"
#include "support/temp_dir.h"

namespace trel::itest {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

constexpr seconds kLimit{60};
// The owner of what planted links point at: another user than the one the
// programs run as (root, when the tests run as root).
constexpr uid_t kOtherUid = 4242;

// How many times `needle` occurs in `text`.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// The entries of `dir` whose names start with `prefix`.
std::vector<std::string> EntriesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(prefix)) out.emplace_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

class MetadataFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("trel-metadata-files-");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_.emplace(std::move(*dir));
    acl_dir_ = dir_->File("acl");
    ASSERT_TRUE(base::MkdirAll(acl_dir_, 0755).ok());
    acl_ = acl_dir_ + "/acl.json";
  }

  void TearDown() override {
    if (daemon_ && daemon_->Running()) daemon_->Stop(SIGKILL);
    if (server_) {
      EXPECT_TRUE(server_->Stop().ExitedWith(0));
    }
  }

  void StartServer(const std::vector<std::string>& serve_args = {}) {
    auto server = RegServer::Start(dir_->File("server"), serve_args);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
    const std::string users = server_->state().HostListFile(server_->state().host_id(), "users");
    ASSERT_TRUE(base::MkdirAll(base::DirName(users), 0755).ok());
    ASSERT_TRUE(base::WriteFile(users, R"({"posix_users": [{"username": "ana", "uid": 1001,
                                           "gid": 1001}]})",
                                0644)
                    .ok());
  }

  // The places DaemonLaunch gives the daemon's other files.
  std::string StateFile() const { return dir_->File("state.json"); }
  std::string SpoolDir() const { return dir_->File("spool"); }
  std::string IdentityDir() const { return base::DirName(server_->state().HomeIdentityCert()); }

  // Syncs back to back: each is logged (see WaitForSyncs) from the second
  // one on, run by the scheduler once the daemon takes its signals.
  void StartDaemon() {
    auto daemon = BackgroundProcess::Start(
        DaemonLaunch(TREL_SSH_METADATA_BIN, {"-sync-file", acl_, "-sync-period", "0"}, dir_->path(),
                     server_->state().Home()),
        dir_->File("daemon.out"), dir_->File("daemon.err"));
    ASSERT_TRUE(daemon.ok()) << daemon.error().Text();
    daemon_ = std::move(*daemon);
  }

  // Waits for `n` syncs run by the scheduler: each logs "access data
  // updated", or "access data unchanged (not modified)" when both lists
  // answered 304.
  void WaitForSyncs(size_t n = 1) {
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::string err = daemon_->Stderr();
          return Count(err, "access data updated") +
                     Count(err, "access data unchanged (not modified)") >=
                 n;
        },
        kLimit))
        << daemon_->Stderr();
  }

  // Waits for `n` lines of the daemon's log holding `text`.
  void WaitForLogged(const std::string& text, size_t n = 1) {
    ASSERT_TRUE(WaitFor([&] { return Count(daemon_->Stderr(), text) >= n; }, kLimit))
        << daemon_->Stderr();
  }

  // A file holding `content` that belongs to another user (when the tests
  // can give it away), mode 0640: what a planted link points at.
  std::string Victim(const std::string& name, const std::string& content) {
    const std::string path = dir_->File("victims/" + name);
    EXPECT_TRUE(base::MkdirAll(dir_->File("victims"), 0755).ok());
    EXPECT_TRUE(base::WriteFile(path, content, 0640).ok());
    EXPECT_EQ(::chmod(path.c_str(), 0640), 0);
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(path.c_str(), kOtherUid, kOtherUid), 0);
    }
    return path;
  }

  // `path` is a regular file of the programs' user with `mode`; `victim`
  // still holds `content`, with its mode and owner.
  void ExpectReplacedNotFollowed(const std::string& path, mode_t mode, const std::string& victim,
                                 const std::string& content) {
    SCOPED_TRACE(path);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, ::getegid());
    ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (::geteuid() == 0) {
      EXPECT_EQ(st.st_uid, kOtherUid);
    }
    EXPECT_EQ(*base::ReadFile(victim), content);
  }

  std::optional<TempDir> dir_;
  std::string acl_dir_;
  std::string acl_;
  std::unique_ptr<RegServer> server_;
  std::unique_ptr<BackgroundProcess> daemon_;
};

// A link planted at the access data file, the state file or the identity
// certificate, pointing at another user's file: the programs replace the
// link with a file of their own, of the mode they give it, and the other
// file keeps its content, mode and owner. (The session spool refuses a link
// before any write: see the spool's own tests.)
TEST_F(MetadataFilesTest, LinksPlantedAtItsFilesAreReplacedNeverFollowed) {
  StartServer();
  const std::string acl_victim = Victim("acl", "theirs: acl");
  const std::string state_victim = Victim("state", "theirs: state");
  ASSERT_EQ(::symlink(acl_victim.c_str(), acl_.c_str()), 0);
  ASSERT_EQ(::symlink(state_victim.c_str(), StateFile().c_str()), 0);
  // The certificate's link must lead to the certificate itself, for the
  // renewal to authenticate with it.
  const std::string cert = server_->state().HomeIdentityCert();
  const std::string cert_pem = *base::ReadFile(cert);
  const std::string cert_victim = Victim("identity.crt", cert_pem);
  ASSERT_EQ(::unlink(cert.c_str()), 0);
  ASSERT_EQ(::symlink(cert_victim.c_str(), cert.c_str()), 0);

  StartDaemon();
  WaitForSyncs();
  ProcessResult r = daemon_->Stop(SIGTERM);
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
  ExpectReplacedNotFollowed(acl_, 0644, acl_victim, "theirs: acl");
  ExpectReplacedNotFollowed(StateFile(), 0644, state_victim, "theirs: state");
  EXPECT_TRUE(base::ParseJson(*base::ReadFile(acl_)).ok());

  // A renewal ends later than the certificate it replaces only once a
  // whole second has passed since that one's issue.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ProcessOptions renew =
      HostLaunch(TREL_SSH_CTL_BIN, {"renew"}, dir_->path(), server_->state().Home());
  renew.time_limit = kLimit;
  auto renewed = RunProcess(renew);
  ASSERT_TRUE(renewed.ok()) << renewed.error().Text();
  ASSERT_TRUE(renewed->ExitedWith(0)) << renewed->Describe();
  ExpectReplacedNotFollowed(cert, 0600, cert_victim, cert_pem);
  EXPECT_NE(*base::ReadFile(cert), cert_pem);
}

// The access data file's directory is writable by everyone: said once in the
// log, however many syncs replace the file; the syncs go on.
TEST_F(MetadataFilesTest, ADirectoryOthersCanWriteIsWarnedAboutOnce) {
  StartServer();
  ASSERT_EQ(::chmod(acl_dir_.c_str(), 0777), 0);
  StartDaemon();
  WaitForSyncs(4);
  ProcessResult r = daemon_->Stop(SIGTERM);
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_EQ(Count(r.err, "unsafe directory"), 1u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("unsafe directory " + acl_dir_ + " for " + acl_ +
                               ": writable by group or others (mode 0777)\n"));
}

// Leftovers of replacements a killed run never finished, beside every file
// the daemon writes, are removed at start (and said so); files of other
// names stay.
TEST_F(MetadataFilesTest, StartRemovesTheLeftoversOfEveryFileItWrites) {
  StartServer();
  ASSERT_TRUE(base::MkdirAll(SpoolDir(), 0700).ok());
  const std::vector<std::string> stale = {
      acl_dir_ + "/.acl.json.tmp-0123456789",
      dir_->File(".state.json.tmp-abcdefghij"),
      SpoolDir() + "/.sessions.tmp-0a1b2c3d4e",
      IdentityDir() + "/.identity.crt.tmp-zyxwvutsrq",
      IdentityDir() + "/.identity.crt.previous.tmp-0000000000",
  };
  const std::vector<std::string> others = {
      IdentityDir() + "/.identity.key.tmp-0123456789",
      SpoolDir() + "/.sessions.tmp-short",
  };
  for (const auto* list : {&stale, &others}) {
    for (const std::string& path : *list) {
      ASSERT_TRUE(base::WriteFile(path, "left over", 0600).ok()) << path;
    }
  }

  StartDaemon();
  WaitForSyncs();
  ProcessResult r = daemon_->Stop(SIGTERM);
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
  for (const std::string& path : stale) {
    EXPECT_FALSE(base::Stat(path).ok()) << path;
    EXPECT_EQ(Count(r.err, "removed stale temporary file " + path + "\n"), 1u) << r.err;
  }
  for (const std::string& path : others) EXPECT_TRUE(base::Stat(path).ok()) << path;
}

// A stop while a drain rewrites the spool (a large one, so that the rewrite
// takes a while; the server slow, so that each drain runs to its time limit
// and leaves records for the next; closings of sessions the server does not
// know, which it refuses and the drain takes out): the daemon ends as asked,
// leaves no temporary file in the spool, and the spool stays whole.
TEST_F(MetadataFilesTest, AStopDuringASpoolDrainLeavesNoTemporaryFile) {
  StartServer({"--delay-ms", "5"});
  ASSERT_TRUE(base::MkdirAll(SpoolDir(), 0700).ok());
  {
    std::string data;
    const std::string pad(600, 'p');
    const auto first = std::chrono::system_clock::now() - std::chrono::hours(1);
    for (int i = 0; i < 9000; ++i) {
      data += spool::FormatRecord(
          {.method = "DELETE",
           .path = fmt::format("/ssh/sessions?session_id={}&user=alice&tty={}", i, pad),
           .first = first});
    }
    ASSERT_TRUE(base::WriteFile(SpoolDir() + "/sessions", data, 0600).ok());
  }
  const std::string temp_prefix = ".sessions.tmp-";

  constexpr int kStops = 4;
  int aimed = 0;
  for (int i = 0; i < kStops && aimed < 2; ++i) {
    StartDaemon();
    // The first drain runs before the daemon takes its signals (a stop then
    // ends it at once): the ones after its summary are the ones to stop.
    WaitForLogged(" delivered, ");
    if (WaitFor([&] { return !EntriesStartingWith(SpoolDir(), temp_prefix).empty(); }, kLimit,
                std::chrono::milliseconds(0))) {
      ++aimed;
    }
    ProcessResult r = daemon_->Stop(SIGTERM);
    ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
    EXPECT_THAT(r.err, HasSubstr("shutting down"));
    EXPECT_EQ(EntriesStartingWith(SpoolDir(), temp_prefix), std::vector<std::string>{})
        << "stop " << i << ": " << r.err;
    auto data = base::ReadFile(SpoolDir() + "/sessions");
    ASSERT_TRUE(data.ok()) << data.error().Text();
    const spool::Lines lines = spool::SplitLines(*data);
    EXPECT_FALSE(lines.torn);
    for (std::string_view line : lines.complete) {
      ASSERT_TRUE(spool::ParseRecord(line).ok()) << line;
    }
  }
  EXPECT_GT(aimed, 0) << "no stop met a rewrite of the spool";
}

}  // namespace
}  // namespace trel::itest
