/*
 * Feeds made-up sync outcomes to a Reporter and checks where they come out: the state file, the
 * status lines handed to one callback and the error lines handed to another. The fixture builds
 * the reporter over a temporary directory and collects both kinds of line in vectors, so a test
 * calls Publish or OnSync and then decodes the file or looks at the vectors. No syncer, service
 * manager or network takes part.
 */
#include "programs/trel-ssh-metadata/reporter.h"

#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "identity/identity.h"
#include "support/test_certs.h"

namespace trel::metadata_daemon {
namespace {

using namespace std::chrono_literals;

class ReporterTest : public ::testing::Test {
 protected:
  // Both callbacks capture the fixture and not the local reporter, so they stay valid when it is
  // returned. An empty state_file is passed on as it is.
  Reporter Make(const std::string& state_file) {
    statefile::DaemonState initial;
    initial.version = "0.25.2";
    initial.pid = 4242;
    initial.sync_file = "/etc/trel-ssh-acl.json";
    initial.sync_period_seconds = 300;
    Reporter reporter(
        initial, state_file, &temps_, [this](const std::string& s) { statuses_.push_back(s); },
        [this](base::LogLevel level, const std::string& s) {
          // Any line logged below or above error level fails the test, whichever test is running.
          EXPECT_EQ(level, base::LogLevel::kError) << s;
          logs_.push_back(s);
        });
    // Only the first test writes this identity file. The others run without it and still expect no
    // log line about it.
    reporter.SetIdentity({.identity_file = dir_.Join("identity.json")});
    return reporter;
  }

  statefile::DaemonState ReadState() {
    // This reads the fixture's path, not the one given to Make. A missing or undecodable file
    // fails the test but returns an empty state, so the caller's later checks still run.
    auto text = base::ReadFile(state_file_);
    EXPECT_TRUE(text.ok()) << text.error().Text();
    if (!text.ok()) return {};
    EXPECT_EQ(text->back(), '\n');
    auto state = statefile::DecodeState(*text);
    EXPECT_TRUE(state.ok()) << state.error().Text();
    return state.ok() ? *state : statefile::DaemonState{};
  }

  static SyncOutcome Outcome(base::Status status, sync::SyncStats stats = {}) {
    SyncOutcome o;
    o.trigger = SyncOutcome::Trigger::kSchedule;
    o.started = std::chrono::system_clock::now();
    // The two seconds between start and end let a test tell which of the two times was stored.
    o.ended = o.started + 2s;
    o.status = std::move(status);
    o.stats = stats;
    o.host_id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    o.server = "https://reg.example:8443";
    return o;
  }

  trel::testing::TempDir dir_;
  // Built from dir_, which must therefore be declared first. Nothing here creates
  // run/trel-ssh-metadata, so the reporter has to make it.
  std::string state_file_ = dir_.Join("run/trel-ssh-metadata/state.json");
  base::TempFiles temps_;
  std::vector<std::string> statuses_, logs_;
};

TEST_F(ReporterTest, StateFileAtStartThenAfterEachSync) {
  auto ca = trel::testing::TestCert::NewCa();
  auto leaf = ca.Issue({.common_name = "host", .not_after = 30 * 24h});
  leaf.WriteCertPem(dir_.Join("host.crt"));
  // The key path is named but this test writes no key file: the certificate's path and expiry must
  // be found without it.
  trel::testing::WriteTestFile(dir_.Join("identity.json"),
                               R"({"type": "mTLS", "crt": ")" + dir_.Join("host.crt") +
                                   R"(", "key": ")" + dir_.Join("host.key") + R"("})");

  Reporter reporter = Make(state_file_);
  reporter.Publish();
  statefile::DaemonState s = ReadState();
  EXPECT_EQ(s.pid, 4242);
  EXPECT_FALSE(s.last_attempt.has_value());
  auto st = base::Stat(state_file_);
  ASSERT_TRUE(st.ok());
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky.
  EXPECT_EQ(st->st_mode & 07777, 0644u);

  const SyncOutcome good =
      Outcome(base::Status::Ok(), {.users = 2, .sudoers = 1, .groups = 0, .changed = true});
  reporter.OnSync(good);
  s = ReadState();
  EXPECT_EQ(s.host_id, good.host_id);
  EXPECT_EQ(s.server, "https://reg.example:8443");
  // The file holds whole seconds while the outcome's clock is finer, so the expected time is
  // rounded down.
  EXPECT_EQ(s.last_success, std::chrono::floor<std::chrono::seconds>(good.ended));
  EXPECT_EQ(s.last_attempt, s.last_success);
  EXPECT_FALSE(s.last_error.has_value());
  EXPECT_EQ(s.users, 2u);
  EXPECT_EQ(s.sudoers, 1u);
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(s.certificate, dir_.Join("host.crt"));
  ASSERT_TRUE(s.certificate_not_after.has_value());
  // The certificate lasts 30 days, and asking for more than 29 leaves a day of slack.
  EXPECT_GT(*s.certificate_not_after, *s.last_success + 29 * 24h);

  // A failure keeps what the last success wrote.
  const SyncOutcome bad =
      Outcome(base::Error("error syncing users access data: "
                          "statusCode=503"));
  reporter.OnSync(bad);
  s = ReadState();
  EXPECT_EQ(s.last_error, "error syncing users access data: statusCode=503");
  EXPECT_EQ(s.last_success, std::chrono::floor<std::chrono::seconds>(good.ended));
  EXPECT_EQ(s.users, 2u);

  // Two syncs gave two lines, so Publish sent none.
  ASSERT_EQ(statuses_.size(), 2u);
  EXPECT_TRUE(std::regex_match(statuses_[0], std::regex("synced 2 users, 1 sudoer, 0 groups at "
                                                        "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]")))
      << statuses_[0];
  EXPECT_TRUE(std::regex_match(statuses_[1],
                               std::regex("last sync failed at [0-2][0-9]:[0-5][0-9]:[0-5][0-9]: "
                                          "error syncing users access data: statusCode=503")))
      << statuses_[1];
  // A failed sync goes to the state file and the status line, not to this log.
  EXPECT_EQ(logs_, std::vector<std::string>{});
}

TEST_F(ReporterTest, AFailedWriteIsLoggedOnceUntilOneSucceeds) {
  // A file where the state file's directory should be.
  trel::testing::WriteTestFile(dir_.Join("run"), "");
  Reporter reporter = Make(state_file_);
  for (int i = 0; i < 3; ++i) reporter.OnSync(Outcome(base::Status::Ok()));
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], "error writing state file: mkdir " + dir_.Join("run") + ": not a directory");

  // With the blocking file gone the directory can be made, and the next sync writes the state
  // without logging anything.
  ASSERT_EQ(::unlink(dir_.Join("run").c_str()), 0);
  reporter.OnSync(Outcome(base::Status::Ok()));
  EXPECT_TRUE(base::ReadFile(state_file_).ok());
  EXPECT_EQ(logs_.size(), 1u);
}

TEST_F(ReporterTest, NoStateFileWhenItsPathIsEmpty) {
  Reporter reporter = Make("");
  reporter.Publish();
  reporter.OnSync(Outcome(base::Status::Ok()));
  EXPECT_EQ(statuses_.size(), 1u) << "the service manager still hears of it";
  EXPECT_EQ(logs_, std::vector<std::string>{});
}

}  // namespace
}  // namespace trel::metadata_daemon
