/*
 * Checks the reading of certificate bundles from PEM or DER, by file and from memory, with
 * certificates issued afresh for the run. A table of file contents drives the main test: each case
 * is written to a temporary file, read back, and compared either by the certificates' common names
 * in order or by the error text. Further tests cover operating system errors, the two ways of
 * telling PEM from DER, very large hostile input, and the lifetime of cloned certificates.
 */
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/pem/certificate.h"
#include "support/test_certs.h"

namespace trel::crypto::pem {
namespace {

using trel::testing::CertOptions;
using trel::testing::TempDir;
using trel::testing::TestCert;
using trel::testing::WriteTestFile;

// The root must stay the first member: members are initialized in the order of their declaration,
// and it issues the other two.
struct Fixtures {
  TestCert root = TestCert::NewCa("Bundle Root");
  TestCert first = root.Issue({.common_name = "first", .uris = {"urn:uuid:1", "spiffe://x/y"}});
  TestCert second = root.Issue({.common_name = "second"});
};

// Made at the first call and shared from then on, so every test sees the same certificates. It is
// never deleted, which avoids any question of destruction order at exit.
const Fixtures& F() {
  static const Fixtures* f = new Fixtures();
  return *f;
}

// The buffer starts zeroed, so a subject without a common name gives an empty string. A name
// longer than 255 bytes would be cut.
std::string CommonName(const Certificate& c) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(c.get()), NID_commonName, buf, sizeof(buf));
  return buf;
}

struct BundleCase {
  std::string name;
  // Called in the test body, so the contents are put together only when the case runs.
  std::function<std::string()> content;
  std::vector<std::string> want_names;  // common names in order, when it succeeds
  std::string want_error;               // "%s" stands for the path
};

std::string Strip(std::string pem) {  // without the final line break
  pem.pop_back();
  return pem;
}

// Text before and between blocks is ignored, but nothing may follow the last block, not even an
// empty line. The two broken blocks fail at different stages: "@@@@" is not base64, so no block is
// found at all, whereas "AAAA" decodes to three zero bytes and fails only as a certificate. The
// lambdas hold copies of the PEM texts, since p1 and p2 are gone once this function returns.
std::vector<BundleCase> Cases() {
  const auto& f = F();
  std::string p1 = f.first.CertPem();
  std::string p2 = f.second.CertPem();
  return {
      {"TwoBlocksInFileOrder", [=] { return p1 + p2; }, {"first", "second"}, ""},
      {"CommentsBeforeAndBetweenBlocksAreSkipped",
       [=] { return "subject=first\nissuer=root\n" + p1 + "# next one\n" + p2; },
       {"first", "second"},
       ""},
      {"EndLineWithoutLineBreak", [=] { return Strip(p1); }, {"first"}, ""},
      {"CrLfLineBreaks",
       [=] {
         std::string out;
         for (char c : p1) {
           if (c == '\n') out += '\r';
           out += c;
         }
         return out;
       },
       {"first"},
       ""},
      {"TextAfterLastBlock",
       [=] { return p1 + "trailing\n"; },
       {},
       "error decoding PEM: file '%s' contains unexpected data"},
      {"EmptyLineAfterLastBlock",
       [=] { return p1 + "\n"; },
       {},
       "error decoding PEM: file '%s' contains unexpected data"},
      {"KeyBlockFirst",
       [=] { return f.first.KeyPem() + p1; },
       {},
       "error decoding PEM: file '%s' is not a certificate bundle"},
      {"KeyBlockAfterCertificate",
       [=] { return p1 + f.first.KeyPem(); },
       {},
       "error decoding PEM: file '%s' is not a certificate bundle"},
      {"BeginMarkerWithoutBlock",
       [] { return std::string("junk -----BEGIN nothing here\n"); },
       {},
       "error decoding PEM: file '%s' contains unexpected data"},
      {"CorruptBase64IsNoBlock",
       [] { return std::string("-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n"); },
       {},
       "error decoding PEM: file '%s' contains unexpected data"},
      {"CertificateBlockHoldingNoCertificate",
       [] { return std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"); },
       {},
       "error parsing %s: x509: malformed certificate"},
      {"Der", [=] { return f.second.CertDer(); }, {"second"}, ""},
      {"DerWithTrailingBytes",
       [=] { return f.second.CertDer() + "x"; },
       {},
       "error parsing %s: x509: trailing data"},
      {"EmptyFileIsParsedAsDer",
       [] { return std::string(); },
       {},
       "error parsing %s: x509: malformed certificate"},
  };
}

// GoogleTest finds this by argument lookup, so it must stay in the namespace of BundleCase.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const BundleCase& c, std::ostream* os) { *os << c.name; }

class BundleTest : public ::testing::TestWithParam<BundleCase> {};

// The path is known only here, so the "%s" in the expected error is filled in now. Every error in
// the table must contain one, because replace throws when find returns npos.
TEST_P(BundleTest, ReadsOrFails) {
  const BundleCase& c = GetParam();
  TempDir dir;
  std::string path = dir.Join("bundle.pem");
  WriteTestFile(path, c.content());

  auto got = ReadCertificateBundle(path);
  if (c.want_error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().Text();
    std::vector<std::string> names;
    for (const auto& cert : *got) names.push_back(CommonName(cert));
    EXPECT_EQ(names, c.want_names);
    return;
  }
  ASSERT_FALSE(got.ok());
  std::string want = c.want_error;
  want.replace(want.find("%s"), 2, path);
  // Parser errors may carry OpenSSL's reason after the fixed text.
  EXPECT_EQ(got.error().Text().substr(0, want.size()), want) << got.error().Text();
  // Errors that do not come from the certificate parser have a fixed text and must match to the
  // end.
  if (c.want_error.find("x509") == std::string::npos) {
    EXPECT_EQ(got.error().Text(), want);
  }
}

// The case name becomes part of the test name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Bundles, BundleTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ReadFileTest, WrapsOnlyTheOperatingSystemReason) {
  TempDir dir;
  auto missing = ReadCertificateBundle(dir.Join("missing.crt"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "error reading " + dir.Join("missing.crt") + ": no such file or directory");
  // The error keeps the system's number beside the text, so callers can tell a missing file from
  // other failures.
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);

  auto directory = ReadFile(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().Text(), "error reading " + dir.path() + ": is a directory");
}

TEST(ParseCertificateBundleTest, PrefixDetectionNeedsTheMarkerFirst) {
  std::string pem = F().first.CertPem();
  // kPrefix treats content as PEM only if it starts with the marker, while kContains accepts the
  // marker anywhere. The same commented file therefore fails under the first and is read under the
  // second.
  auto plain = ParseCertificateBundle(pem, "c.pem", PemDetection::kPrefix);
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ(plain->size(), 1u);

  // A leading comment makes the content DER for the daemon's reader.
  auto commented = ParseCertificateBundle("# host\n" + pem, "c.pem", PemDetection::kPrefix);
  ASSERT_FALSE(commented.ok());
  EXPECT_EQ(commented.error().Text().rfind("error parsing c.pem: x509: ", 0), 0u)
      << commented.error().Text();
  auto contains = ParseCertificateBundle("# host\n" + pem, "c.pem", PemDetection::kContains);
  EXPECT_TRUE(contains.ok());
}

// The bundle reader shares the PEM scan: hostile shapes of 100,000 lines end
// with their error at once (a quadratic scan took minutes).
TEST(ParseCertificateBundleTest, ManyBeginLinesAndNestedBlocksFailPromptly) {
  // Without an end line no begin line opens a block, so the first text holds none. The second puts
  // as many end lines after the begin lines, so just one begin line is directly followed by an end
  // line.
  std::string begins;
  for (int i = 0; i < 100'000; ++i) begins += "-----BEGIN CERTIFICATE-----\n";
  std::string nested = begins;
  for (int i = 0; i < 100'000; ++i) nested += "-----END CERTIFICATE-----\n";
  EXPECT_EQ(ParseCertificateBundle(begins, "b.pem", PemDetection::kContains).error().Text(),
            "error decoding PEM: file 'b.pem' contains unexpected data");
  // The innermost pair is an empty certificate.
  EXPECT_EQ(ParseCertificateBundle(nested, "b.pem", PemDetection::kContains)
                .error()
                .Text()
                .rfind("error parsing b.pem: ", 0),
            0u);
}

TEST(CertificateTest, UriNamesDerAndClone) {
  auto certs = ParseCertificateBundle(F().first.CertPem(), "c.pem", PemDetection::kContains);
  ASSERT_TRUE(certs.ok());
  // The names come back in the order in which the certificate was issued with them.
  EXPECT_EQ(certs->front().UriNames(), (std::vector<std::string>{"urn:uuid:1", "spiffe://x/y"}));
  EXPECT_EQ(certs->front().Der(), F().first.CertDer());

  // A clone keeps the certificate alive after the original is gone.
  Certificate copy = certs->front().Clone();
  // Destroys the original, so the comparison below reads only what the clone holds.
  certs->clear();
  EXPECT_EQ(copy.Der(), F().first.CertDer());

  // This certificate was issued without URIs, and that gives an empty list, not an error.
  auto no_san = ParseDerCertificate(F().second.CertDer());
  ASSERT_TRUE(no_san.ok());
  EXPECT_TRUE(no_san->UriNames().empty());
}

}  // namespace
}  // namespace trel::crypto::pem
