#include "pemutil/pem.h"

#include <gtest/gtest.h>

namespace trel::pemutil {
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
}  // namespace trel::pemutil
