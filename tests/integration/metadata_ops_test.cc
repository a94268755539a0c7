// trel-ssh-metadata as an administrator runs it: the service manager's
// notify protocol (a datagram socket standing in for systemd's), SIGHUP,
// the line at start and the clean-up of temporary files left by a killed
// run. The built daemon against trel-regserver on 127.0.0.1.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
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

class MetadataOpsTest : public DaemonFixture {
 protected:
  void StartServer(const std::vector<std::string>& serve_args = {}) {
    ServeLists(serve_args, {{"users", kTwoUsers}, {"sudoers", kOneSudoer}});
  }

  bool WaitForLog(const std::string& text, int times = 1) {
    return WaitFor([&] { return LogCount(text) >= times; }, kLimit);
  }

  size_t Requests() const {
    auto r = server_->Requests();
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r->size() : 0;
  }
};

TEST_F(MetadataOpsTest, TellsTheServiceManagerHowItIsDoing) {
  StartServer();
  const std::string abstract = fmt::format("@trel-ops-test-{}", ::getpid());
  for (const std::string& name : {dir_->File("notify"), abstract}) {
    auto socket = NotifySocket::Bind(name);
    ASSERT_TRUE(socket.ok()) << socket.error().Text();
    // A watchdog of 100 ms, too short to meet: a keep-alive a second from the
    // scheduler.
    StartDaemon({"-sync-period", "1h"}, {{"NOTIFY_SOCKET", name}, {"WATCHDOG_USEC", "100000"}});
    ASSERT_TRUE(WaitFor([&] { return socket->Count("READY=1") == 1; }, kLimit)) << name;
    // A keep-alive right before the first sync, whose status line comes
    // before READY=1.
    const std::regex synced("STATUS=synced 2 users, 1 sudoer, 2 groups at \\d\\d:\\d\\d:\\d\\d");
    EXPECT_EQ(socket->Messages()[0], "WATCHDOG=1");
    EXPECT_TRUE(std::regex_match(socket->Messages()[1], synced)) << socket->Messages()[1];
    EXPECT_EQ(socket->Messages()[2], "READY=1");
    ASSERT_TRUE(WaitFor([&] { return socket->Count("WATCHDOG=1") >= 5; }, kLimit)) << name;

    // A sync asked for by SIGHUP reports its status line too.
    ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
    ASSERT_TRUE(WaitFor(
        [&] {
          const auto& all = socket->Messages();
          return std::count_if(all.begin(), all.end(), [&](const std::string& m) {
                   return std::regex_match(m, synced);
                 }) == 2;
        },
        kLimit))
        << name;

    ProcessResult r = daemon_->Stop(SIGTERM);
    EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
    EXPECT_EQ(socket->Messages().back(), "STOPPING=1") << name;
    EXPECT_EQ(socket->Count("READY=1"), 1) << name;
  }
}

TEST_F(MetadataOpsTest, ReadyAfterAFailedFirstSync) {
  auto socket = NotifySocket::Bind(dir_->File("notify"));
  ASSERT_TRUE(socket.ok()) << socket.error().Text();
  StartDaemon({}, {{"NOTIFY_SOCKET", socket->name()}});  // no configuration home
  ASSERT_TRUE(WaitFor([&] { return socket->Count("READY=1") == 1; }, kLimit));
  EXPECT_THAT(socket->Messages()[0],
              ::testing::MatchesRegex("STATUS=last sync failed at [0-9:]+: error loading identity "
                                      "client: error reading .*"));
  ProcessResult r = daemon_->Stop(SIGTERM);
  EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
}

// SIGHUP during a period runs a sync at once; during a sync, one more after
// it; never two at a time, and never the daemon's end (status 129).
TEST_F(MetadataOpsTest, SighupRunsASyncNow) {
  // Each request takes a second, so a sync is under way long enough to be
  // met by a signal.
  StartServer({"--delay-ms", "1000"});
  StartDaemon({"-sync-period", "1h"});
  // The start line comes once SIGHUP is blocked; the first sync is running.
  ASSERT_TRUE(WaitForLog(" starting: "));
  ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitFor([&] { return SyncsLogged() >= 1; }, kLimit));
  EXPECT_EQ(LogCount(" sync requested by SIGHUP\n"), 1);
  EXPECT_EQ(Requests(), 4u) << "the first sync, then the one asked for";

  // During a period: a sync at once, not an hour later.
  ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitFor([&] { return Requests() >= 5; }, kLimit));
  // Its first request is answered, its second under way: one more sync
  // follows it. (Signals sent while one is pending merge into one, so the
  // test sends one; requests made during a sync counting once is the
  // scheduler's own test.)
  ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitFor([&] { return SyncsLogged() >= 3; }, kLimit));
  ASSERT_TRUE(WaitForLog(" sync requested by SIGHUP\n", 3));
  EXPECT_TRUE(daemon_->Running());
  ProcessResult r = daemon_->Stop(SIGTERM);
  EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_EQ(SyncsLogged(), 3) << r.err;
  EXPECT_EQ(Requests(), 8u) << r.err;
}

TEST_F(MetadataOpsTest, LogsItsStartAndRemovesItsOwnStaleTemporaryFiles) {
  StartServer();
  const std::string acl = dir_->File("acl");
  const std::string stale = acl + "/.acl.json.tmp-0123456789";
  ASSERT_TRUE(base::WriteFile(stale, "{\"half\": ", 0600).ok());
  // Look-alikes that are not the daemon's: another pattern, a directory and
  // a symbolic link of the right name, another file's temporary file.
  const std::vector<std::string> others = {
      acl + "/.acl.json.tmp-NOT-OURS", acl + "/.acl.json.tmp-aaaaaaaaaa",
      acl + "/.acl.json.tmp-bbbbbbbbbb", acl + "/.other.json.tmp-0123456789"};
  ASSERT_TRUE(base::WriteFile(others[0], "", 0600).ok());
  ASSERT_EQ(::mkdir(others[1].c_str(), 0700), 0);
  ASSERT_EQ(::symlink(others[0].c_str(), others[2].c_str()), 0);
  ASSERT_TRUE(base::WriteFile(others[3], "", 0600).ok());

  auto socket = NotifySocket::Bind(dir_->File("notify"));
  ASSERT_TRUE(socket.ok()) << socket.error().Text();
  StartDaemon({}, {{"NOTIFY_SOCKET", socket->name()}});
  // Ready: the first sync is over and SIGTERM takes the orderly way out.
  ASSERT_TRUE(WaitFor([&] { return socket->Count("READY=1") == 1; }, kLimit));
  ASSERT_TRUE(base::ReadFile(file_).ok());
  ProcessResult r = daemon_->Stop(SIGTERM);
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();

  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    std::string line;
    for (char c : r.err) {
      if (c != '\n') {
        line += c;
        continue;
      }
      out.push_back(line.size() > 20 ? line.substr(20) : line);  // without date and time
      line.clear();
    }
    return out;
  }();
  ASSERT_GE(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0], fmt::format("trel-ssh-metadata 0.25.2 starting: host ID from the identity "
                                  "certificate, server {}, access data file {}, period 5m0s, "
                                  "configuration home {}",
                                  server_->Url(), file_, server_->state().Home()));
  EXPECT_EQ(lines[1], "removed stale temporary file " + stale);
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.find("stale") != std::string::npos; }),
      1);
  EXPECT_FALSE(base::Stat(stale).ok());
  for (const std::string& other : others) {
    struct stat st {};
    EXPECT_EQ(::lstat(other.c_str(), &st), 0) << other;
  }
}

// Under systemd, standard error is the journal when JOURNAL_STREAM names its
// device and inode: each line then starts with its syslog priority, which
// journald keeps as the entry's PRIORITY; the line after it is unchanged.
// Anywhere else (no variable, or one naming another stream) nothing changes.
TEST_F(MetadataOpsTest, PrefixesLevelsOnlyWhenStandardErrorIsTheJournal) {
  // The daemon's standard error is this file: opened without being
  // replaced, it keeps the device and inode taken here.
  const std::string err_file = dir_->File("daemon.err");
  ASSERT_TRUE(base::WriteFile(err_file, "", 0644).ok());
  struct stat st {};
  ASSERT_EQ(::stat(err_file.c_str(), &st), 0);
  const std::string journal = fmt::format("{}:{}", st.st_dev, st.st_ino);
  const std::string other = fmt::format("{}:{}", st.st_dev, st.st_ino + 1);
  const std::string date = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  struct Case {
    const char* name;
    std::optional<std::string> stream;  // JOURNAL_STREAM
    std::string error, info;            // the prefixes wanted
  } cases[] = {
      {"the journal", journal, "<3>", "<6>"},
      {"no journal", std::nullopt, "", ""},
      {"another stream", other, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env;
    if (c.stream) env["JOURNAL_STREAM"] = *c.stream;
    StartDaemon({}, env);  // no configuration home: the first sync fails
    ASSERT_TRUE(WaitForLog(" error loading identity client: "));
    ProcessResult r = daemon_->Stop(SIGTERM);
    ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
    ASSERT_EQ(::stat(err_file.c_str(), &st), 0);
    ASSERT_EQ(fmt::format("{}:{}", st.st_dev, st.st_ino), journal) << "the file was replaced";
    std::istringstream lines(r.err);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 3u) << r.err;
    EXPECT_THAT(got[0],
                ::testing::MatchesRegex(c.info + date + "trel-ssh-metadata .* starting: .*"));
    EXPECT_THAT(got[1], ::testing::MatchesRegex(c.error + date +
                                                "error loading identity client: error reading .*"));
    EXPECT_THAT(got[2], ::testing::MatchesRegex(c.info + date + "shutting down \\.\\.\\."));
  }
}

}  // namespace
}  // namespace trel::itest
