#include "statefile/certificate.h"

#include <gtest/gtest.h>

#include "support/test_certs.h"
#include "support/tools.h"

namespace trel::statefile {
namespace {

using namespace std::chrono_literals;

TEST(CertificateTest, NotAfterOfTheFirstCertificateOfTheBundle) {
  trel::testing::TempDir dir;
  const auto ca = trel::testing::TestCert::NewCa();
  const auto leaf = ca.Issue({.common_name = "host", .not_after = 90 * 24h});
  const Time before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  trel::testing::WriteTestFile(dir.Join("chain.crt"), trel::testing::ChainPem({leaf, ca}));

  auto got = CertificateNotAfter(dir.Join("chain.crt"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The leaf's 90 days, not the CA's one day.
  EXPECT_GE(*got, before + 90 * 24h - 60s);
  EXPECT_LE(*got, before + 90 * 24h + 60s);

  auto missing = CertificateNotAfter(dir.Join("none.crt"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "error reading " + dir.Join("none.crt") + ": no such file or directory");
}

// Dates past 2262 read as what they are (the renewal schedule's reader,
// in whole seconds), not wrapped to the past: a certificate made by the
// openssl command for 2,900,000 days ends in the 9900s.
TEST(CertificateTest, NotAfterPast2262) {
  trel::testing::ToolDir dir;
  const Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string out;
  ASSERT_EQ(trel::testing::RunTool(dir.path(),
                                   "openssl req -x509 -newkey ec -pkeyopt "
                                   "ec_paramgen_curve:P-256 -nodes -keyout leaf.key -subj "
                                   "/CN=host -days 2900000 -out leaf.crt 2>&1",
                                   &out),
            0)
      << out;
  auto got = CertificateNotAfter(dir.File("leaf.crt"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  const Time end = now + std::chrono::days(2900000);
  EXPECT_GE(*got, end - 60s);
  EXPECT_LE(*got, end + 60s);
}

}  // namespace
}  // namespace trel::statefile
