/*
 * Checks the version line, the daemon's banner and the release date against build values that
 * SetBuildValues stores for the whole process. Tests set the values they need, and the fixture
 * puts the defaults back afterwards so that none leak into the next test. The value "N/A" means
 * that nothing was given: Version then shows 0000000-dev, and ReleaseDate gives the current time.
 */
#include "confighome/version.h"

#include <ctime>

#include <gtest/gtest.h>

namespace trel::confighome {
namespace {

// Read before any test changes the build values.
const std::string kVersionAtStart = Version();

// Restores the defaults after each test.
class VersionTest : public ::testing::Test {
 protected:
  void TearDown() override { SetBuildValues("Varnel CLI", "N/A", "N/A"); }
};

std::string UtcMinute(std::time_t t) {
  struct tm utc;
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M UTC", &utc);
  return buf;
}

#if defined(__x86_64__)
// The expected text names linux/amd64, so this test is built for x86-64 only.
TEST_F(VersionTest, VersionLine) {
  EXPECT_EQ(kVersionAtStart, "Varnel CLI/0000000-dev (linux/amd64)");
  struct Case {
    const char* version;
    const char* want;
  } cases[] = {
      {"0.25.2", "trel-ssh-ctl/0.25.2 (linux/amd64)"},
      {"N/A", "trel-ssh-ctl/0000000-dev (linux/amd64)"},
      {"n/a", "trel-ssh-ctl/n/a (linux/amd64)"},
      {"", "trel-ssh-ctl/ (linux/amd64)"},
  };
  // Only the exact spelling "N/A" is replaced. "n/a" passes through, and an empty version leaves
  // nothing after the slash.
  for (const auto& c : cases) {
    SetBuildValues("trel-ssh-ctl", c.version, "N/A");
    EXPECT_EQ(Version(), c.want);
  }
}

#if defined(__x86_64__)
TEST_F(VersionTest, BannerOfTheDaemon) {
  EXPECT_EQ(VersionBanner("Varnel Metadata", "0.25.2", "2024-03-19T01:13:06Z"),
            "Varnel Metadata/0.25.2 (linux/amd64)\nRelease Date: 2024-03-19T01:13:06Z\n");
  // Written as given: the daemon shows no development version.
  EXPECT_EQ(VersionBanner("Varnel Metadata", "N/A", "N/A"),
            "Varnel Metadata/N/A (linux/amd64)\nRelease Date: N/A\n");
}
#endif

TEST_F(VersionTest, PrintsTwoLines) {
  SetBuildValues("trel-ssh-ctl", "0.25.2", "2024-03-19T01:13:06Z");
  ::testing::internal::CaptureStdout();
  PrintVersion();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "trel-ssh-ctl/0.25.2 (linux/amd64)\nRelease Date: 2024-03-19T01:13:06Z\n");
}
#endif

TEST_F(VersionTest, ReleaseDateIsTheBuildTimeUnchanged) {
  // The text is not parsed as a date, so even "yesterday" and an empty string come back as given.
  for (const char* t : {"2024-03-19T01:13:06Z", "n/a", "", "yesterday"}) {
    SetBuildValues("p", "1", t);
    EXPECT_EQ(ReleaseDate(), t);
  }
}

TEST_F(VersionTest, ReleaseDateWithoutBuildTimeIsNowInUtc) {
  SetBuildValues("p", "1", "N/A");
  const std::time_t before = std::time(nullptr);
  const std::string got = ReleaseDate();
  const std::time_t after = std::time(nullptr);
  // The minute may turn between the readings.
  EXPECT_TRUE(got == UtcMinute(before) || got == UtcMinute(after)) << got;
  // The fields are zero-padded, so the length is the same for any present-day time.
  EXPECT_EQ(got.size(), std::string("2024-05-01 09:07 UTC").size());
}

}  // namespace
}  // namespace trel::confighome
