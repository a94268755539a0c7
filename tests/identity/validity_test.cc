#include "identity/validity.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "identity/identity.h"
#include "support/test_certs.h"

namespace trel::identity {
namespace {

using std::chrono::hours;
using trel::testing::TempDir;
using trel::testing::TestCert;
using trel::testing::WriteTestFile;

TEST(ValidityTest, FormatRfc3339IsUtcToTheSecond) {
  const TimePoint t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + hours(1) +
                      std::chrono::minutes(2) + std::chrono::milliseconds(3900);
  EXPECT_EQ(FormatRfc3339(t), "2026-12-16T01:02:03Z");
}

// The expiry replaces a transport error only when the default identity's
// certificate has expired; anything unreadable leaves the error as it was.
TEST(ValidityTest, ExplainRequestFailureNamesOnlyAnExpiredCertificate) {
  TempDir dir;
  auto root = TestCert::NewCa("Root");
  auto expired = root.Issue({.not_before = -hours(2), .not_after = -hours(1)});
  auto valid = root.Issue({});
  expired.WriteCertPem(dir.Join("expired.crt"));
  valid.WriteCertPem(dir.Join("valid.crt"));
  const auto expired_at = ReadValidity(dir.Join("expired.crt"));
  ASSERT_TRUE(expired_at.ok()) << expired_at.error().Text();

  const struct {
    const char* name;
    std::string record;  // identity.json; "" for none
    std::string want;
  } cases[] = {
      {"no identity file", "", "TLS read failed: sslv3 alert certificate expired"},
      {"valid certificate", R"({"type":"mTLS","crt":")" + dir.Join("valid.crt") + R"(","key":"k"})",
       "TLS read failed: sslv3 alert certificate expired"},
      {"unreadable certificate",
       R"({"type":"mTLS","crt":")" + dir.Join("absent.crt") + R"(","key":"k"})",
       "TLS read failed: sslv3 alert certificate expired"},
      {"expired certificate",
       R"({"type":"mTLS","crt":")" + dir.Join("expired.crt") + R"(","key":"k"})",
       "identity certificate expired at " + FormatRfc3339(expired_at->not_after)},
  };
  PathFunc saved = IdentityFileFunc();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join(std::string(c.name) + ".json");
    if (!c.record.empty()) WriteTestFile(path, c.record);
    IdentityFileFunc() = [path] { return path; };
    const base::Error got =
        ExplainRequestFailure(base::Error("TLS read failed: sslv3 alert certificate expired"),
                              std::chrono::system_clock::now());
    EXPECT_EQ(got.Text(), c.want);
  }
  IdentityFileFunc() = saved;
}

}  // namespace
}  // namespace trel::identity
