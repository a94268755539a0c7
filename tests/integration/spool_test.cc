// Session reports kept while the server cannot take them, end to end: the
// built trel-ssh-ctl appends them to a spool while trel-regserver is stopped,
// the built trel-ssh-metadata delivers them once it runs again.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "spool/record.h"
#include "support/host_launch.h"
#include "support/process.h"
#include "support/regserver.h"
#include "support/temp_dir.h"

namespace trel::itest {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("trel-spool-itest-");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_.emplace(std::move(*dir));
    auto state = InitRegServer(dir_->File("server"));
    ASSERT_TRUE(state.ok()) << state.error().Text();
    state_.emplace(*state);
  }

  void TearDown() override {
    if (server_) server_->Stop();
  }

  // Starts the server, on the port it had before when it ran already.
  void StartServer(std::vector<std::string> args = {}) {
    if (port_ != 0) {
      args.insert(args.begin(), {"--listen", fmt::format("127.0.0.1:{}", port_)});
    }
    auto server = RegServer::Start(*state_, args);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
    port_ = server_->port();
  }

  // Starts and stops the server: the configuration home then names a port
  // where nothing listens (connections are refused at once).
  void ServerDown() {
    StartServer();
    StopServer();
  }

  void StopServer() {
    ProcessResult r = server_->Stop();
    EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
    server_.reset();
  }

  std::string SpoolDir() const { return dir_->File("spool"); }
  std::string SpoolFile() const { return SpoolDir() + "/sessions"; }

  Environment Env() const {
    return {{"HOME", dir_->path()}, {"TRELPATH", state_->Home()}, {"TREL_SPOOL_DIR", SpoolDir()}};
  }

  // One `trel-ssh-ctl session` run for the login on terminal `tty`.
  ProcessResult Session(const std::string& type, const std::string& tty,
                        const std::string& ruser = "") {
    ProcessOptions launch;
    launch.argv = {TREL_SSH_CTL_BIN, "session"};
    for (const auto& [k, v] : Env()) launch.env[k] = v;
    launch.env["PAM_USER"] = "alice";
    launch.env["PAM_TYPE"] = type;
    launch.env["PAM_TTY"] = tty;
    if (!ruser.empty()) launch.env["PAM_RUSER"] = ruser;
    launch.time_limit = seconds(20);
    auto r = RunProcess(launch);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : ProcessResult{};
  }

  // A login and its logout; both runs must end with status 0.
  void Login(const std::string& tty, const std::string& ruser = "") {
    for (const char* type : {"open_session", "close_session"}) {
      ProcessResult r = Session(type, tty, ruser);
      EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
    }
  }

  std::vector<spool::Record> Spooled() const {
    std::vector<spool::Record> out;
    auto data = base::ReadFile(SpoolFile());
    if (!data.ok()) return out;
    for (std::string_view line : spool::SplitLines(*data).complete) {
      auto r = spool::ParseRecord(line);
      EXPECT_TRUE(r.ok()) << r.error().Text();
      if (r.ok()) out.push_back(*r);
    }
    return out;
  }

  ProcessOptions DaemonLaunch(const std::string& period = "1h") const {
    return itest::DaemonLaunch(TREL_SSH_METADATA_BIN,
                               {"--sync-file", dir_->File("acl.json"), "--sync-period", period},
                               dir_->path(), state_->Home());
  }

  // Runs the daemon until its log has `until` (by default: the first sync's
  // drain summary, which ends with the count of records waiting), then stops
  // it; its log.
  std::string DaemonSync(const std::string& until = " waiting", const std::string& period = "1h") {
    auto daemon = BackgroundProcess::Start(DaemonLaunch(period), dir_->File("daemon.out"),
                                           dir_->File("daemon.err"));
    EXPECT_TRUE(daemon.ok()) << daemon.error().Text();
    if (!daemon.ok()) return "";
    EXPECT_TRUE(
        WaitFor([&] { return (*daemon)->Stderr().find(until) != std::string::npos; }, seconds(60)))
        << (*daemon)->Stderr();
    // The summary is logged within the first sync, and a stop request is
    // taken the orderly way only once that sync has returned; give the
    // daemon time to get there, also when a sanitizer slows it down.
    std::this_thread::sleep_for(seconds(2));
    ProcessResult r = (*daemon)->Stop(SIGTERM);
    EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
    return r.err;
  }

  // The session reports the server has seen, in order.
  std::vector<LoggedRequest> SessionRequests() const {
    auto all = server_->Requests();
    EXPECT_TRUE(all.ok()) << all.error().Text();
    std::vector<LoggedRequest> out;
    if (!all.ok()) return out;
    for (const LoggedRequest& r : *all) {
      if (r.path.find("/sessions") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  std::optional<TempDir> dir_;
  std::optional<RegServerState> state_;
  std::unique_ptr<RegServer> server_;
  int port_ = 0;
};

TEST_F(SpoolTest, LoginsWhileTheServerIsDownAreDeliveredOnceInOrder) {
  constexpr int kLogins = 100;
  ServerDown();
  for (int i = 0; i < kLogins; ++i) Login(fmt::format("/dev/pts/{}", i));
  const std::vector<spool::Record> spooled = Spooled();
  ASSERT_EQ(spooled.size(), size_t{2 * kLogins});
  EXPECT_EQ(base::Stat(SpoolDir())->st_mode & 07777, 0700u);
  EXPECT_EQ(base::Stat(SpoolFile())->st_mode & 07777, 0600u);

  // One drain is bounded in time: on a slow machine the next sync (a second
  // later) goes on where it stopped.
  StartServer();
  const std::string log = DaemonSync(", 0 waiting", "1s");
  EXPECT_THAT(log, HasSubstr(fmt::format("session spool {}: ", SpoolDir())));
  EXPECT_TRUE(Spooled().empty());

  const std::vector<LoggedRequest> requests = SessionRequests();
  ASSERT_EQ(requests.size(), spooled.size());
  std::map<std::string, std::vector<std::string>> methods_by_tty;
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].target);
    // Exactly once each, in the order kept, the event's own timestamp intact.
    EXPECT_EQ(requests[i].target, spooled[i].path);
    EXPECT_EQ(requests[i].method, spooled[i].method);
    EXPECT_EQ(requests[i].status, 204);
    methods_by_tty[requests[i].Get("tty")].push_back(requests[i].method);
  }
  ASSERT_EQ(methods_by_tty.size(), size_t{kLogins});
  for (const auto& [tty, methods] : methods_by_tty) {
    EXPECT_EQ(methods, (std::vector<std::string>{"PUT", "DELETE"})) << tty;
  }
}

TEST_F(SpoolTest, ConcurrentSessionRunsKeepEveryRecordWhole) {
  constexpr int kRuns = 20;
  ServerDown();
  std::vector<std::thread> runs;
  std::vector<ProcessResult> results(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([this, i, &results] {
      results[i] = Session("open_session", fmt::format("/dev/pts/{}", i));
    });
  }
  for (auto& t : runs) t.join();
  for (const ProcessResult& r : results) EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();

  auto data = base::ReadFile(SpoolFile());
  ASSERT_TRUE(data.ok()) << data.error().Text();
  const spool::Lines lines = spool::SplitLines(*data);
  EXPECT_FALSE(lines.torn);
  ASSERT_EQ(lines.complete.size(), size_t{kRuns}) << *data;
  std::set<std::string> ttys;
  for (const spool::Record& r : Spooled()) {
    const size_t at = r.path.find("tty=");
    ASSERT_NE(at, std::string::npos) << r.path;
    ttys.insert(r.path.substr(at, r.path.find('&', at) - at));
  }
  EXPECT_EQ(ttys.size(), size_t{kRuns});
}

// The daemon killed in the middle of a drain loses nothing: the records it
// had not taken out yet go again on the next run (some may go twice).
TEST_F(SpoolTest, DaemonKilledMidDrainLosesNothing) {
  constexpr int kLogins = 15;
  ServerDown();
  for (int i = 0; i < kLogins; ++i) Login(fmt::format("/dev/pts/{}", i));
  const std::vector<spool::Record> spooled = Spooled();
  ASSERT_EQ(spooled.size(), size_t{2 * kLogins});

  StartServer({"--delay-ms", "40"});
  {
    auto daemon = BackgroundProcess::Start(DaemonLaunch(), dir_->File("killed.out"),
                                           dir_->File("killed.err"));
    ASSERT_TRUE(daemon.ok()) << daemon.error().Text();
    ASSERT_TRUE(WaitFor([&] { return SessionRequests().size() >= 5; }, seconds(60)));
    ProcessResult r = (*daemon)->Stop(SIGKILL);
    EXPECT_EQ(r.term_signal, SIGKILL) << r.Describe();
  }
  EXPECT_LT(SessionRequests().size(), spooled.size()) << "the kill came after the drain";
  DaemonSync();
  EXPECT_TRUE(Spooled().empty());

  std::map<std::string, int> seen;
  for (const LoggedRequest& r : SessionRequests()) ++seen[r.target];
  int duplicates = 0;
  for (const spool::Record& r : spooled) {
    EXPECT_GE(seen[r.path], 1) << "lost: " << r.path;
    duplicates += std::max(0, seen[r.path] - 1);
  }
  RecordProperty("duplicates", duplicates);
  std::printf("records sent twice after the kill: %d\n", duplicates);
}

// A spool at its bound loses its oldest records in one step, and says so.
TEST_F(SpoolTest, AFullSpoolDropsTheOldestAndLogsTheCount) {
  ServerDown();
  ASSERT_TRUE(base::MkdirAll(SpoolDir(), 0700).ok());
  std::string data;
  for (int i = 0; i < 10000; ++i) {
    data += spool::FormatRecord({.method = "PUT",
                                 .path = fmt::format("/ssh/sessions?n={}", i),
                                 .first = std::chrono::system_clock::now()});
  }
  ASSERT_TRUE(base::WriteFile(SpoolFile(), data, 0600).ok());

  ProcessResult r = Session("open_session", "/dev/pts/1");
  EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_THAT(r.err, HasSubstr(fmt::format("session spool {} full: dropped the 1001 oldest reports",
                                           SpoolFile())));
  const std::vector<spool::Record> left = Spooled();
  ASSERT_EQ(left.size(), 9000u);
  EXPECT_EQ(left.front().path, "/ssh/sessions?n=1001");
  EXPECT_THAT(left.back().path, HasSubstr("tty=%2Fdev%2Fpts%2F1"));
}

// A crash in the middle of an append leaves a torn last line: the next
// append starts a line of its own and the drain skips the torn one.
TEST_F(SpoolTest, ATornLastLineIsSkipped) {
  ServerDown();
  Login("/dev/pts/1");
  auto data = base::ReadFile(SpoolFile());
  ASSERT_TRUE(data.ok()) << data.error().Text();
  ASSERT_TRUE(base::WriteFile(SpoolFile(), *data + data->substr(0, 30), 0600).ok());
  Login("/dev/pts/2");

  StartServer();
  const std::string log = DaemonSync();
  EXPECT_THAT(log, HasSubstr(fmt::format("session spool {}: 4 delivered, 1 unreadable, 0 waiting",
                                         SpoolDir())));
  EXPECT_EQ(SessionRequests().size(), 4u);
}

TEST_F(SpoolTest, ASymlinkInPlaceOfTheSpoolIsRefusedAndTheLoginGoesOn) {
  ServerDown();
  ASSERT_TRUE(base::MkdirAll(SpoolDir(), 0700).ok());
  const std::string target = dir_->File("elsewhere");
  ASSERT_TRUE(base::WriteFile(target, "", 0600).ok());
  ASSERT_EQ(::symlink(target.c_str(), SpoolFile().c_str()), 0);

  ProcessResult r = Session("open_session", "/dev/pts/1");
  EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_THAT(r.err, HasSubstr("error reporting session for user alice: "));
  EXPECT_THAT(r.err,
              HasSubstr(fmt::format("session report for user alice not kept for later delivery: "
                                    "refusing spool file {}: it is a symbolic link",
                                    SpoolFile())));
  EXPECT_EQ(*base::ReadFile(target), "");
}

// A record the server refuses for good leaves the spool (logged); one it
// cannot take now stays, with everything after it.
TEST_F(SpoolTest, A400DropsTheRecordA503KeepsIt) {
  ServerDown();
  ASSERT_TRUE(Session("open_session", "/dev/pts/1").ExitedWith(0));
  ASSERT_TRUE(Session("open_session", "/dev/pts/2", "bob").ExitedWith(0));
  const std::vector<spool::Record> spooled = Spooled();
  ASSERT_EQ(spooled.size(), 2u);

  StartServer(
      {"--fail-status", "400:/ssh/sessions", "--fail-status", "503:/1.0/ssh/sessions/substitute"});
  const std::string log = DaemonSync();
  EXPECT_THAT(log, HasSubstr(fmt::format("session spool {}: dropped PUT {} (first tried {}): "
                                         "status=400, body=forced status 400",
                                         SpoolDir(), spooled[0].path,
                                         spool::FormatTime(spooled[0].first))));
  EXPECT_THAT(log, HasSubstr(fmt::format("session spool {}: 0 delivered, 1 refused, 1 waiting",
                                         SpoolDir())));
  EXPECT_THAT(log, HasSubstr("stopped: status 503"));
  EXPECT_EQ(Spooled(), std::vector<spool::Record>{spooled[1]});
}

}  // namespace
}  // namespace trel::itest
