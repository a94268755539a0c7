/*
 * Checks how Metrics turns sync samples into Prometheus text and into a file, along with
 * FailureKind, which sorts an error's text into a label, and MetricsFileFor, which settles the
 * path to write. Samples go in through Add, and the output of Render is then searched for the
 * expected lines. The order of the Add calls matters: gauges follow the last sample or the last
 * success, while counters sum over the samples. Times derive from kT, so the expected stamps are
 * fixed numbers.
 */
#include "programs/trel-ssh-metadata/metrics.h"

#include <sys/stat.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"

namespace trel::metadata_daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::system_clock;

const Clock::time_point kT = Clock::time_point(1710810786s);  // 2024-03-19T01:13:06Z

// A sample without an error, which Metrics takes as a success. The certificate's end hangs on kT
// and not on `ended`, so it stays 1710810786 + 2592000 = 1713402786 however late the sample is.
SyncSample Good(Clock::time_point ended) {
  return SyncSample{.started = ended - 1500ms,
                    .ended = ended,
                    .users = 12,
                    .sudoers = 2,
                    .groups = 3,
                    .index_users = 14,
                    .index_groups = 5,
                    .index_left_out = 1,
                    .index_written = ended,
                    .spool_waiting = 4,
                    .spool_delivered = 2,
                    .changes = {{"access_granted", 3}},
                    .certificate_not_after = kT + 24h * 30};
}

TEST(FailureKindTest, ByTheErrorsWords) {
  // Near neighbours have to be told apart: "error syncing user access data" and its "users"
  // spelling are the server's, while "error syncing access data" falls through to "other".
  const std::pair<const char*, const char*> cases[] = {
      {"error loading identity client: error reading /etc/trel/config/defaults.json: x",
       "identity"},
      {"error parsing host-id: invalid UUID length: 3", "identity"},
      {"incompatible certificate: missing host uuid", "identity"},
      {"error syncing user access data: Get \"https://r/x\": timed out", "server"},
      {"error syncing users access data: statusCode=503", "server"},
      {"error unmarshalling user access data: bad", "data"},
      {"access data exceeds the limit of 4 GiB", "data"},
      {"error syncing access data: out of memory", "other"},
  };
  for (const auto& [error, kind] : cases) EXPECT_EQ(FailureKind(error), kind) << error;
}

TEST(MetricsTest, RendersEveryFamilyOnceWithHelpAndType) {
  Metrics m("0.25.2", 5min);
  // Before any sync: what is known at start, and every failure kind at 0.
  std::string text = m.Render();
  EXPECT_THAT(text, HasSubstr("# HELP trel_ssh_build_info "));
  EXPECT_THAT(text, HasSubstr("# TYPE trel_ssh_build_info gauge\n"
                              "trel_ssh_build_info{version=\"0.25.2\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("trel_ssh_sync_period_seconds 300\n"));
  EXPECT_THAT(text, HasSubstr("trel_ssh_sync_last_success_timestamp_seconds 0\n"));
  EXPECT_THAT(text, HasSubstr("trel_ssh_sync_failures_total{kind=\"data\"} 0\n"
                              "trel_ssh_sync_failures_total{kind=\"identity\"} 0\n"
                              "trel_ssh_sync_failures_total{kind=\"other\"} 0\n"
                              "trel_ssh_sync_failures_total{kind=\"server\"} 0\n"));
  // Families that a sync fills are absent until there is one. A 0 here would read as a host with
  // no users.
  EXPECT_THAT(text, Not(HasSubstr("trel_ssh_users")));
  EXPECT_THAT(text, Not(HasSubstr("trel_ssh_spool_waiting")));

  m.Add(Good(kT));
  SyncSample failed{.started = kT + 299s, .ended = kT + 300s};
  failed.error = "error syncing users access data: statusCode=503";
  failed.changes = {};
  m.Add(failed);
  SyncSample again = Good(kT + 600s);
  again.changes = {{"access_granted", 1}, {"sudo_revoked", 2}};
  again.spool_waiting = 0;
  m.Add(again);
  // The same sample once more, so its end, kT + 300s, is older than that of the success before it.
  // The last attempt is the sample added last, not the one with the latest time.
  m.Add(failed);
  text = m.Render();
  // The last attempt is the failure; the last success and its counts stay.
  EXPECT_THAT(text, HasSubstr("trel_ssh_sync_last_attempt_timestamp_seconds 1710811086\n"));
  EXPECT_THAT(text, HasSubstr("trel_ssh_sync_last_success_timestamp_seconds 1710811386\n"));
  // Follows the failed attempt, from 299s to 300s, and not the last success, which took 1.5
  // seconds.
  EXPECT_THAT(text, HasSubstr("trel_ssh_sync_duration_seconds 1\n"));
  EXPECT_THAT(text, HasSubstr("trel_ssh_sync_failures_total{kind=\"server\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("trel_ssh_users 12\n"));
  EXPECT_THAT(text, HasSubstr("trel_ssh_sudoers 2\n"));
  EXPECT_THAT(text, HasSubstr("trel_ssh_index_left_out 1\n"));
  EXPECT_THAT(text, HasSubstr("trel_ssh_index_last_write_timestamp_seconds 1710811386\n"));
  // Counters add up; gauges are the latest.
  EXPECT_THAT(text, HasSubstr("trel_ssh_spool_waiting 0\n"));
  // 2 from each of the two good samples; the failed one adds nothing.
  EXPECT_THAT(text, HasSubstr("trel_ssh_spool_delivered_total 4\n"));
  EXPECT_THAT(text, HasSubstr("trel_ssh_access_changes_total{event=\"access_granted\"} 4\n"
                              "trel_ssh_access_changes_total{event=\"sudo_revoked\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("trel_ssh_certificate_expiry_timestamp_seconds 1713402786\n"));
  // One HELP and one TYPE line a family.
  for (const char* family : {"trel_ssh_sync_failures_total", "trel_ssh_access_changes_total"}) {
    // Both families hold several labelled samples by now, so a header written for each sample
    // would make the first and last positions differ.
    const std::string type = std::string("# TYPE ") + family + " counter\n";
    EXPECT_EQ(text.find(type), text.rfind(type)) << family;
  }
}

TEST(MetricsTest, FractionsAndLabelsAreWrittenAsTheFormatAsks) {
  // The version holds a quote, a backslash and a newline, the characters the text format escapes
  // in a label value. A raw newline would end the sample's line early.
  Metrics m("1.0 \"beta\"\\x\ny", 90s);
  SyncSample s = Good(kT + 250ms);
  // Replaces the start that Good set, leaving 250 ms. A fraction is printed with three digits,
  // where the whole seconds of the test above have none.
  s.started = kT;
  m.Add(s);
  const std::string text = m.Render();
  EXPECT_THAT(text, HasSubstr("trel_ssh_build_info{version=\"1.0 \\\"beta\\\"\\\\x\\ny\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("trel_ssh_sync_duration_seconds 0.250\n"));
  EXPECT_THAT(text, HasSubstr("trel_ssh_sync_last_success_timestamp_seconds 1710810786.250\n"));
}

TEST(MetricsTest, WritesTheFileWholeWithMode0644) {
  trel::testing::TempDir dir;
  const std::string path = dir.Join("trel-ssh.prom");
  Metrics m("0.25.2", 5min);
  m.Add(Good(kT));
  // With this mask a file merely created as 0644 would end up 0600, so the check below holds only
  // if Write gets the mode past the umask.
  const mode_t old = ::umask(077);
  ASSERT_TRUE(m.Write(path, nullptr).ok());
  ::umask(old);
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, m.Render());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // A directory that is not there fails the write, with the path.
  base::Status missing = m.Write(dir.Join("missing/trel-ssh.prom"), nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Text(), HasSubstr(dir.Join("missing/")));
}

TEST(MetricsFileForTest, TheDefaultOnlyWhenItsDirectoryExists) {
  EXPECT_EQ(MetricsFileFor(""), "");
  EXPECT_EQ(MetricsFileFor("/srv/metrics/trel.prom"), "/srv/metrics/trel.prom");
  struct stat st {};
  // The directory may or may not exist on the machine running the test, so the expected value is
  // worked out here. A path other than the default comes back as given.
  const bool exists = ::stat(kDefaultMetricsDir, &st) == 0 && S_ISDIR(st.st_mode);
  EXPECT_EQ(MetricsFileFor(kDefaultMetricsFile), exists ? kDefaultMetricsFile : "");
}

}  // namespace
}  // namespace trel::metadata_daemon
