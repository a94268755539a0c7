// The access data file survives the daemon being killed at any moment: a
// reader, or the next start, finds either no file yet or a whole document,
// never a torn one. A daemon stopped (SIGTERM) while a sync writes leaves no
// temporary file behind, and one killed outright leaves one that the next
// start removes.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "support/host_launch.h"
#include "support/process.h"
#include "support/regserver.h"
#include "support/temp_dir.h"

namespace trel::itest {
namespace {

constexpr int kUsers = 20000;
constexpr int kKills = 24;

// A users list of `n` users with an e-mail address and two groups each.
std::string ManyUsers(int n) {
  std::string out = "{\"posix_users\": [";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += fmt::format(
        R"({{"username": "user{0}", "uid": {1}, "gid": {1}, "user": {{"emails": [{{"email": )"
        R"("user{0}@example.com", "primary": true}}], "groups": [{{"posix_groups": [{{"name": )"
        R"("team{2}", "gid": {3}, "managed": true}}, {{"name": "users", "gid": 100}}]}}]}}}})",
        i, 10000 + i, i % 50, 5000 + i % 50);
  }
  return out + "]}";
}

// The names, sizes and change times of a directory's entries.
using DirState = std::set<std::tuple<std::string, off_t, long, long>>;

DirState Snapshot(const std::string& dir) {
  DirState out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    const std::string path = dir + "/" + e->d_name;
    if (::lstat(path.c_str(), &st) != 0) continue;
    out.emplace(e->d_name, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  ::closedir(d);
  return out;
}

// A registration server with a list of kUsers users, and the daemon's
// launch: syncs back to back, the access data file in a directory of its own
// (so that any change there is the daemon writing it) and everything else it
// writes (state file, session spool) elsewhere.
class MetadataDaemonKill : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("trel-metadata-kill-");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_ = std::move(*dir);
    auto server = RegServer::Start(dir_->File("server"));
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
    const RegServerState& state = server_->state();
    const std::string users = state.HostListFile(state.host_id(), "users");
    ASSERT_TRUE(base::MkdirAll(base::DirName(users), 0755).ok());
    ASSERT_TRUE(base::WriteFile(users, ManyUsers(kUsers), 0644).ok());

    acl_dir_ = dir_->File("acl");
    ASSERT_TRUE(base::MkdirAll(acl_dir_, 0755).ok());
    file_ = acl_dir_ + "/acl.json";
    launch_ = DaemonLaunch(TREL_SSH_METADATA_BIN, {"-sync-file", file_, "-sync-period", "0"},
                           dir_->path(), state.Home());
  }

  void TearDown() override {
    if (server_ != nullptr) {
      EXPECT_TRUE(server_->Stop().ExitedWith(0));
    }
  }

  std::unique_ptr<BackgroundProcess> Start(const std::string& name) {
    auto daemon =
        BackgroundProcess::Start(launch_, dir_->File(name + ".out"), dir_->File(name + ".err"));
    EXPECT_TRUE(daemon.ok()) << daemon.error().Text();
    return daemon.ok() ? std::move(*daemon) : nullptr;
  }

  std::optional<TempDir> dir_;
  std::unique_ptr<RegServer> server_;
  std::string acl_dir_;
  std::string file_;
  ProcessOptions launch_;
};

TEST_F(MetadataDaemonKill, KilledWhileWritingNeverLeavesATornFile) {
  const std::string& file = file_;
  const std::string& acl_dir = acl_dir_;
  // The first whole document, to compare every later state of the file with.
  std::string reference;
  {
    auto daemon = Start("first");
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(WaitFor([&] { return base::ReadFile(file).ok(); }, std::chrono::seconds(60)))
        << daemon->Stderr();
    ProcessResult r = daemon->Stop(SIGKILL);
    EXPECT_EQ(r.term_signal, SIGKILL) << r.Describe();
    reference = *base::ReadFile(file);
    auto doc = base::ParseJson(reference);
    ASSERT_TRUE(doc.ok()) << doc.error().Text();
    ASSERT_EQ((*doc)["loginProfiles"].size(), static_cast<size_t>(kUsers));
    ASSERT_EQ((*doc)["groups"].size(), 50u);
  }

  std::random_device seed_source;
  const unsigned seed = seed_source();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_ms(0, 250);
  for (int i = 0; i < kKills; ++i) {
    // Every other run starts without a file, so that a kill can also meet
    // the very first write.
    if (i % 2 == 0) std::remove(file.c_str());
    const DirState before = Snapshot(acl_dir);
    auto daemon = Start("kill");
    ASSERT_NE(daemon, nullptr);
    if (i % 3 == 0) {
      // Aimed: the moment the daemon starts changing the directory, which is
      // when a torn file would be visible.
      ASSERT_TRUE(WaitFor([&] { return Snapshot(acl_dir) != before; }, std::chrono::seconds(60),
                          std::chrono::milliseconds(0)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    }
    ProcessResult r = daemon->Stop(SIGKILL);
    ASSERT_FALSE(r.exited) << "the daemon ended by itself: " << r.Describe();

    auto data = base::ReadFile(file);
    if (!data.ok()) continue;  // killed before its first write
    ASSERT_EQ(data->size(), reference.size()) << "kill " << i << ", seed " << seed;
    ASSERT_TRUE(*data == reference) << "kill " << i << ", seed " << seed;
  }
}

// Whether `dir` holds a temporary file of a replacement of acl.json.
bool HasTempFile(const std::string& dir) {
  for (const auto& entry : Snapshot(dir)) {
    if (std::get<0>(entry).rfind(".acl.json.tmp-", 0) == 0) return true;
  }
  return false;
}

TEST_F(MetadataDaemonKill, StoppedWhileWritingLeavesNoTemporaryFile) {
  constexpr int kStops = 12;
  int aimed = 0;
  for (int i = 0; i < kStops; ++i) {
    auto daemon = Start("term");
    ASSERT_NE(daemon, nullptr);
    // Scheduled syncs are running once the first of them has been logged
    // ("access data updated", or "unchanged" when the lists answered 304).
    ASSERT_TRUE(WaitFor([&] { return daemon->Stderr().find("access data u") != std::string::npos; },
                        std::chrono::seconds(60)))
        << daemon->Stderr();
    // Aimed at a write in progress: the moment its temporary file exists.
    if (WaitFor([&] { return HasTempFile(acl_dir_); }, std::chrono::seconds(30),
                std::chrono::milliseconds(0))) {
      ++aimed;
    }
    ProcessResult r = daemon->Stop(SIGTERM);
    ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
    EXPECT_FALSE(HasTempFile(acl_dir_)) << "stop " << i << ": " << r.err;
    auto data = base::ReadFile(file_);
    ASSERT_TRUE(data.ok()) << data.error().Text();
    EXPECT_TRUE(base::ParseJson(*data).ok()) << "stop " << i;
  }
  EXPECT_GT(aimed, 0) << "no stop met a write";
}

}  // namespace
}  // namespace trel::itest
