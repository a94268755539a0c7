/*
 * Tests how certificate dates are read, printed and used to explain a failed request. Raw ASN.1
 * values go straight to ReadCertificateTime, while whole certificates go through files and
 * ReadValidity, so the parser is checked both alone and behind the file reader. FormatRfc3339
 * turns the results into text for comparison. Each test that needs files makes its own temporary
 * directory, so the tests share no state and can run in any order.
 */
#include "identity/validity.h"

#include <openssl/asn1.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "identity/identity.h"
#include "support/test_certs.h"
#include "support/tools.h"

namespace trel::identity {
namespace {

using std::chrono::hours;
using trel::testing::TempDir;
using trel::testing::TestCert;
using trel::testing::WriteTestFile;

TEST(ValidityTest, FormatRfc3339IsUtcToTheSecond) {
  // The 3900 ms carry into the seconds: 01:02:00 plus 3.9 s is 01:02:03.9, and the expected text
  // ends in 03, so the fraction is cut off, not rounded up to 04.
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
  // The expected message takes its time from the certificate as written, so it matches to the
  // second whenever the test runs. The table below dereferences this result, which is why a failed
  // read has to end the test first.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own file name, so the case with an empty record finds no file at its path,
    // not one left by an earlier case.
    const std::string path = dir.Join(std::string(c.name) + ".json");
    if (!c.record.empty()) WriteTestFile(path, c.record);
    // The incoming error already says "certificate expired" in every case, yet the valid
    // certificate must leave it alone: the certificate's own date decides, not the wording of the
    // alert.
    const base::Error got =
        ExplainRequestFailure(base::Error("TLS read failed: sslv3 alert certificate expired"),
                              std::chrono::system_clock::now(), Paths{.identity_file = path});
    EXPECT_EQ(got.Text(), c.want);
  }
}

// One reader for every certificate date: whole seconds, both ASN.1 forms,
// years up to 9999 (past the 2262 end of a nanosecond clock), and an
// unreadable date an error rather than the epoch.
TEST(CertificateTimeTest, ReadsBothFormsUpTo9999) {
  // The large values sit on limits: 2147483648 is 2^31, one more than a signed 32-bit count of
  // seconds holds, and 9223372036 is the last whole second that fits in 64-bit nanoseconds. The
  // 2263 and 9999 rows lie beyond that.
  const struct {
    const char* text;
    int type;      // V_ASN1_UTCTIME or V_ASN1_GENERALIZEDTIME
    int64_t want;  // seconds since the epoch; -1 for an error
  } cases[] = {
      {"700101000000Z", V_ASN1_UTCTIME, 0},
      {"500101000000Z", V_ASN1_UTCTIME, -631152000},  // UTCTime's 50 is 1950
      {"380119031408Z", V_ASN1_UTCTIME, 2147483648},
      {"20380119031408Z", V_ASN1_GENERALIZEDTIME, 2147483648},
      {"22620411234716Z", V_ASN1_GENERALIZEDTIME, 9223372036},
      {"22630101000000Z", V_ASN1_GENERALIZEDTIME, 9246182400},
      {"99991231235959Z", V_ASN1_GENERALIZEDTIME, 253402300799},
      {"20261331000000Z", V_ASN1_GENERALIZEDTIME, -1},  // month 13
      {"20260230000000Z", V_ASN1_GENERALIZEDTIME, -1},  // 30 February
      {"2026", V_ASN1_GENERALIZEDTIME, -1},
      {"garbled\x1b[2J", V_ASN1_UTCTIME, -1},
      {"", V_ASN1_UTCTIME, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Set raw, without OpenSSL's checks, as a parsed certificate may hold it.
    ASN1_TIME* t = ASN1_STRING_type_new(c.type);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(ASN1_STRING_set(t, c.text, static_cast<int>(std::strlen(c.text))), 1);
    auto got = ReadCertificateTime(t);
    // Since -1 marks an error here, the real instant one second before the epoch cannot be a row
    // of this table.
    if (c.want == -1) {
      ASSERT_FALSE(got.ok()) << got->time_since_epoch().count();
      EXPECT_EQ(got.error().Text().rfind("unreadable certificate date \"", 0), 0u)
          << got.error().Text();
      // A date is untrusted text that ends up in a message, so the raw escape byte of the
      // "garbled" row must not reach a terminal through it.
      EXPECT_EQ(got.error().Text().find('\x1b'), std::string::npos) << "escaped";
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->time_since_epoch().count(), c.want);
    }
    ASN1_TIME_free(t);
  }
  EXPECT_FALSE(ReadCertificateTime(nullptr).ok());
  EXPECT_EQ(FormatRfc3339(CertTime{std::chrono::seconds{253402300799}}), "9999-12-31T23:59:59Z");
}

// A certificate made by the openssl command that ends in 9999 reads as 9999
// through the bundle, and is not past its renewal time.
TEST(CertificateTimeTest, OpensslCertificateEndingIn9999) {
  trel::testing::ToolDir dir;
  const std::string cnf = dir.File("ca.cnf");
  WriteTestFile(cnf, "[ ca ]\ndefault_ca = c\n[ c ]\ndatabase = " + dir.File("index.txt") +
                         "\nnew_certs_dir = " + dir.path() +
                         "\nrand_serial = yes\ndefault_md = sha256\npolicy = p\n"
                         "unique_subject = no\n[ p ]\ncommonName = supplied\n");
  // `openssl ca` expects its database file to exist already; an empty one means no certificates
  // issued yet.
  WriteTestFile(dir.File("index.txt"), "");
  std::string out;
  ASSERT_EQ(trel::testing::RunTool(
                dir.path(),
                "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
                "ca.key -subj /CN=ca -days 2 -out ca.crt && openssl req -new -newkey ec "
                "-pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -subj /CN=leaf -out "
                "leaf.csr && openssl ca -batch -notext -config ca.cnf -in leaf.csr -out leaf.crt "
                "-cert ca.crt -keyfile ca.key -startdate 20260101000000Z -enddate "
                "99991231235959Z 2>&1",
                &out),
            0)
      << out;
  auto v = ReadValidity(dir.File("leaf.crt"));
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(FormatRfc3339(v->not_before), "2026-01-01T00:00:00Z");
  EXPECT_EQ(FormatRfc3339(v->not_after), "9999-12-31T23:59:59Z");
  // Both sides are compared as certificate times in whole seconds. In a clock that counts 64-bit
  // nanoseconds, a date in 9999 would overflow and could appear to be in the past.
  EXPECT_GT(RenewalTime(*v, ""), ToCertTime(std::chrono::system_clock::now()));
}

}  // namespace
}  // namespace trel::identity
