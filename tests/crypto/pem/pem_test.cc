#include "crypto/pem/pem.h"

#include <gtest/gtest.h>

namespace trel::crypto::pem {
namespace {

TEST(DecodePemTest, BlockWithHeadersAndRest) {
  std::string_view rest;
  auto block = DecodePem(
      "preamble\n-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
      "DEK-Info : AES-128-CBC,00\n\naGVs\nbG8=\n-----END RSA PRIVATE KEY-----  \nafter",
      &rest);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->type, "RSA PRIVATE KEY");
  EXPECT_EQ(block->headers.at("Proc-Type"), "4,ENCRYPTED");
  EXPECT_EQ(block->headers.at("DEK-Info"), "AES-128-CBC,00");
  EXPECT_EQ(block->bytes, "hello");
  EXPECT_EQ(rest, "after");
}

TEST(DecodePemTest, EmptyBlockEndsRightAfterBegin) {
  std::string_view rest;
  auto block = DecodePem("-----BEGIN X-----\n-----END X-----\n", &rest);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->type, "X");
  EXPECT_EQ(block->bytes, "");
  EXPECT_EQ(rest, "");
}

TEST(DecodePemTest, MalformedCandidatesAreSkipped) {
  struct Case {
    const char* name;
    const char* input;
    bool found;
    const char* bytes;
    const char* rest;
  };
  const Case cases[] = {
      // BEGIN must start a line.
      {"BeginInsideLine", "x -----BEGIN A-----\naGk=\n-----END A-----\n", false, "", ""},
      {"EndTypeDiffers", "-----BEGIN A-----\naGk=\n-----END B-----\n", false, "", ""},
      {"TextAfterEndLine", "-----BEGIN A-----\naGk=\n-----END A----- x\n", false, "", ""},
      {"NoEndLine", "-----BEGIN A-----\naGk=\n", false, "", ""},
      {"BadPadding", "-----BEGIN A-----\naGk\n-----END A-----\n", false, "", ""},
      {"BadTypeLineThenGoodBlock", "-----BEGIN A\n-----BEGIN B-----\naGk=\n-----END B-----\nz",
       true, "hi", "z"},
      {"BlanksInsideBase64", "-----BEGIN A-----\na G\tk=\n-----END A-----", true, "hi", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view rest;
    auto block = DecodePem(c.input, &rest);
    ASSERT_EQ(block.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(block->bytes, c.bytes);
      EXPECT_EQ(rest, c.rest);
    } else {
      EXPECT_EQ(rest, c.input);  // nothing consumed
    }
  }
}

// Hostile shapes that made the scan quadratic (each candidate searched the
// rest of the text for its END line and decoded up to it): at this size a
// quadratic scan takes minutes, so a regression shows as a hanging suite.
TEST(DecodePemTest, ManyCandidatesScanInLinearTime) {
  constexpr int kLines = 100'000;
  std::string begins;
  for (int i = 0; i < kLines; ++i) begins += "-----BEGIN PRIVATE KEY-----\n";
  std::string ends;
  for (int i = 0; i < kLines; ++i) ends += "-----END PRIVATE KEY-----\n";

  // BEGIN lines only: no block, nothing consumed.
  std::string_view rest;
  EXPECT_FALSE(DecodePem(begins, &rest).has_value());
  EXPECT_EQ(rest.size(), begins.size());

  // Nested pairs: the innermost pair is an empty block; the other END lines
  // are the rest.
  const std::string nested = begins + ends;
  auto block = DecodePem(nested, &rest);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->type, "PRIVATE KEY");
  EXPECT_EQ(block->bytes, "");
  EXPECT_EQ(rest, std::string_view(ends).substr(ends.find('\n') + 1));

  // One END line shared by every candidate, with a long blank tail ending
  // in a stray character: no block.
  const std::string tail = begins + "-----END PRIVATE KEY-----" + std::string(1 << 20, ' ') + "x\n";
  EXPECT_FALSE(DecodePem(tail, &rest).has_value());
  EXPECT_EQ(rest.size(), tail.size());
}

TEST(EncodePemTest, WrapsAtSixtyFourAndDecodesBack) {
  std::string bytes(100, '\xab');
  std::string pem = EncodePem("CERTIFICATE", bytes);
  EXPECT_EQ(pem.substr(0, 28), "-----BEGIN CERTIFICATE-----\n");
  EXPECT_EQ(pem.find('\n', 28), 28u + 64u);
  EXPECT_EQ(pem.substr(pem.size() - 26), "-----END CERTIFICATE-----\n");

  std::string_view rest;
  auto block = DecodePem(pem, &rest);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->bytes, bytes);
  EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace trel::crypto::pem
