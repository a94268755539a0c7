// A server whose error answers carry terminal controls and a forged log line,
// against the real programs over TLS: what `trel-ssh-ctl` prints and what the
// daemon logs show that text escaped, each message on one line.
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "support/host_launch.h"
#include "support/process.h"
#include "support/regserver.h"
#include "support/temp_dir.h"

namespace trel::itest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::chrono::seconds kLimit{40};

// Clears the screen, returns the cursor, rings the bell and starts a line
// that reads like a log line and a monitoring result.
constexpr char kHostileBody[] = "\x1b[2J\r\a\n2024/03/19 01:13:06 TREL-SSH OK - forged\n";
constexpr char kEscapedBody[] = "body=\\x1b[2J\\r\\a\\n2024/03/19 01:13:06 TREL-SSH OK - forged\\n";

// Whether `text` is lines of printable text: nothing below the space but
// the line ends, no DEL.
bool OnlyPrintableLines(const std::string& text) {
  for (unsigned char c : text) {
    if (c != '\n' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

class HostileTextItest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("trel-hostile-text-itest-");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_.emplace(std::move(*dir));
    const std::string body = dir_->File("body");
    ASSERT_TRUE(base::WriteFile(body, kHostileBody, 0644).ok());
    // A short lifetime brings the daemon's own renewal within seconds.
    auto state = InitRegServer(dir_->File("server"), {"--cert-lifetime", "9s"});
    ASSERT_TRUE(state.ok()) << state.error().Text();
    auto server = RegServer::Start(*state, {"--fail-status", "503:/renew", "--fail-body", body});
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
    for (const char* name : {"users", "sudoers"}) {
      const std::string path = state->HostListFile(state->host_id(), name);
      ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0755).ok());
      ASSERT_TRUE(base::WriteFile(path, R"({"posix_users": []})", 0644).ok());
    }
  }

  void TearDown() override {
    if (daemon_ && daemon_->Running()) daemon_->Stop(SIGKILL);
    if (server_) {
      EXPECT_TRUE(server_->Stop().ExitedWith(0));
    }
  }

  std::optional<TempDir> dir_;
  std::unique_ptr<RegServer> server_;
  std::unique_ptr<BackgroundProcess> daemon_;
};

TEST_F(HostileTextItest, CtlPrintsTheServersErrorEscapedOnOneLine) {
  ProcessOptions launch =
      HostLaunch(TREL_SSH_CTL_BIN, {"renew"}, dir_->path(), server_->state().Home());
  auto r = RunProcess(launch);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->ExitedWith(1)) << r->Describe();
  EXPECT_EQ(r->err, "error renewing identity certificate: POST " + server_->Url() +
                        "/renew failed: status=503, " + kEscapedBody + "\n");
  EXPECT_TRUE(OnlyPrintableLines(r->err)) << r->err;
}

TEST_F(HostileTextItest, DaemonLogsTheServersErrorEscapedOnOneLine) {
  const ProcessOptions launch = DaemonLaunch(
      TREL_SSH_METADATA_BIN, {"-sync-file", dir_->File("acl.json"), "-sync-period", "1s"},
      dir_->path(), server_->state().Home());
  auto daemon =
      BackgroundProcess::Start(launch, dir_->File("daemon.out"), dir_->File("daemon.err"));
  ASSERT_TRUE(daemon.ok()) << daemon.error().Text();
  daemon_ = std::move(*daemon);
  // The logger takes a message's final newline for the line's end: the
  // body's last one ends the line, every other shows escaped.
  std::string escaped = kEscapedBody;
  escaped.resize(escaped.size() - 2);
  const std::string failed = "/renew failed: status=503, " + escaped + "\n";
  ASSERT_TRUE(WaitFor([&] { return daemon_->Stderr().find(failed) != std::string::npos; }, kLimit))
      << daemon_->Stderr();
  ProcessResult end = daemon_->Stop(SIGTERM);
  EXPECT_TRUE(end.ExitedWith(0)) << end.Describe();

  const std::string err = daemon_->Stderr();
  EXPECT_TRUE(OnlyPrintableLines(err)) << err;
  // The renewal's line holds the whole answer; no line of the log is the
  // one the server wrote.
  EXPECT_THAT(err,
              HasSubstr(" error renewing identity certificate: POST " + server_->Url() + failed));
  EXPECT_THAT(err, Not(HasSubstr("\n2024/03/19 01:13:06 TREL-SSH OK"))) << err;
}

}  // namespace
}  // namespace trel::itest
