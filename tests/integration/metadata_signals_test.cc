// trel-ssh-metadata's signals and keep-alives as the service manager and an
// administrator meet them: a stop while the first sync waits on a slow
// server, a storm of SIGHUPs, and the watchdog's keep-alives around syncs
// and with time-outs too short to meet. The built daemon against
// trel-regserver on 127.0.0.1.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "daemon_fixture.h"
#include "support/notify_socket.h"
#include "support/process.h"
#include "support/regserver.h"
#include "support/temp_dir.h"

namespace trel::itest {
namespace {

using ::testing::HasSubstr;

constexpr std::chrono::seconds kLimit{30};

constexpr char kUsers[] = R"({"posix_users": [{"username": "ana", "uid": 1001, "gid": 1001}]})";

// "STATUS=" after a sync of kUsers.
const std::regex kSynced("STATUS=synced 1 user, 0 sudoers, 0 groups at \\d\\d:\\d\\d:\\d\\d");

class MetadataSignalsTest : public DaemonFixture {
 protected:
  void StartServer(const std::vector<std::string>& serve_args = {}) {
    ServeLists(serve_args, {{"users", kUsers}});
  }

  // The temporary files of replacements in the daemon's directories.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    for (const std::string& dir : {dir_->File("acl"), dir_->File("run")}) {
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) continue;
      while (dirent* e = ::readdir(d)) {
        if (std::string(e->d_name).find(".tmp-") != std::string::npos) {
          out.push_back(dir + "/" + e->d_name);
        }
      }
      ::closedir(d);
    }
    return out;
  }
};

// A stop request while the first sync waits on the server takes the orderly
// way out at once: status 0, the line, the sync's temporary file removed.
TEST_F(MetadataSignalsTest, StopDuringTheFirstSyncEndsInOrderAtOnce) {
  // Each request waits 8 s: a daemon that waited for the sync (two of them)
  // would overrun the 5 s the stop is given.
  StartServer({"--delay-ms", "8000"});
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    StartDaemon({"-sync-period", "1h"});
    // The first sync writes to its temporary file as the users come (the
    // state file, written at start, has one too for a moment).
    const std::string acl_temp = dir_->File("acl/.acl.json.tmp-");
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const std::string& file : TempFiles()) {
            if (file.starts_with(acl_temp)) return true;
          }
          return false;
        },
        kLimit))
        << daemon_->Stderr();
    ProcessResult r = daemon_->Stop(sig, std::chrono::seconds(5));
    EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
    EXPECT_THAT(r.err, HasSubstr(" shutting down ...\n"));
    EXPECT_THAT(
        r.err, HasSubstr(" stopped the running sync; removed " + dir_->File("acl/.acl.json.tmp-")));
    EXPECT_EQ(TempFiles(), std::vector<std::string>{});
    EXPECT_FALSE(base::ReadFile(file_).ok()) << "the sync did not end";
  }
}

// Thousands of SIGHUPs are a few requests: those that come while a sync
// waits to start are that sync's, one line and one sync.
TEST_F(MetadataSignalsTest, SighupStormIsAFewRequests) {
  // A sync takes two seconds or more: the storm meets at most a few.
  StartServer({"--delay-ms", "1000"});
  StartDaemon({"-sync-period", "1h"});
  ASSERT_TRUE(WaitFor([&] { return base::ReadFile(file_).ok(); }, kLimit)) << daemon_->Stderr();
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
  // Each line is one sync: once as many have ended, the storm is over.
  ASSERT_TRUE(WaitFor(
      [&] {
        const int updated = SyncsLogged();
        return updated >= 1 && updated == LogCount(" sync requested by SIGHUP\n");
      },
      kLimit))
      << daemon_->Stderr();
  ProcessResult r = daemon_->Stop(SIGTERM);
  EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_LE(LogCount(" sync requested by SIGHUP\n"), 3) << r.err;
  EXPECT_EQ(SyncsLogged(), LogCount(" sync requested by SIGHUP\n")) << r.err;
}

// Keep-alives with a watchdog of an hour, so none comes by the clock in the
// test's time: one right before the first sync, one when the scheduler
// starts, and one right before and one right after a sync asked for.
TEST_F(MetadataSignalsTest, KeepAliveRightBeforeEachSync) {
  StartServer();
  auto socket = NotifySocket::Bind(dir_->File("notify"));
  ASSERT_TRUE(socket.ok()) << socket.error().Text();
  StartDaemon({"-sync-period", "1h"},
              {{"NOTIFY_SOCKET", socket->name()}, {"WATCHDOG_USEC", "3600000000"}});
  ASSERT_TRUE(WaitFor([&] { return socket->Count("WATCHDOG=1") == 2; }, kLimit));
  ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitFor([&] { return socket->Count("WATCHDOG=1") == 4; }, kLimit));
  ProcessResult r = daemon_->Stop(SIGTERM);
  EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();

  std::vector<std::string> got = socket->Messages();
  for (std::string& m : got) {
    if (std::regex_match(m, kSynced)) m = "STATUS=synced";
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"WATCHDOG=1", "STATUS=synced", "READY=1", "WATCHDOG=1",
                                      "WATCHDOG=1", "STATUS=synced", "WATCHDOG=1", "STOPPING=1"}))
      << r.err;
}

// A time-out too short to meet gives a keep-alive a second, said once in
// the log: not a flood (2 µs), not silence (1 µs, which halved is zero).
TEST_F(MetadataSignalsTest, WatchdogTooShortIsHeldToOneKeepAliveASecond) {
  StartServer();
  for (const char* usec : {"2", "1"}) {
    SCOPED_TRACE(usec);
    auto socket = NotifySocket::Bind(dir_->File(fmt::format("notify-{}", usec)));
    ASSERT_TRUE(socket.ok()) << socket.error().Text();
    const auto started = std::chrono::steady_clock::now();
    StartDaemon({"-sync-period", "1h"},
                {{"NOTIFY_SOCKET", socket->name()}, {"WATCHDOG_USEC", usec}});
    ASSERT_TRUE(WaitFor([&] { return socket->Count("WATCHDOG=1") >= 4; }, kLimit));
    ProcessResult r = daemon_->Stop(SIGTERM);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
    // One a second, and those around the first sync and the start.
    EXPECT_LE(socket->Count("WATCHDOG=1"), seconds + 4);
    const std::string note =
        fmt::format(" watchdog time-out {}µs is too short; sending a keep-alive every 1s\n", usec);
    EXPECT_EQ(LogCount(note), 1) << r.err;
  }
}

}  // namespace
}  // namespace trel::itest
