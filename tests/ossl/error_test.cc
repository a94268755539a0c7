#include "ossl/error.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <string>

#include "ossl/handles.h"

namespace trel::ossl {
namespace {

// Puts a real failure on the thread's queue: a certificate that is no DER.
void FailToParse() {
  const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01};
  const unsigned char* p = junk;
  X509Ptr x(d2i_X509(nullptr, &p, sizeof junk));
  ASSERT_FALSE(x);
  ASSERT_NE(ERR_peek_last_error(), 0u);
}

std::string Reason() { return ERR_reason_error_string(ERR_peek_last_error()); }

TEST(TakeErrorTest, WordsTheLastEntryAndEmptiesTheQueue) {
  FailToParse();
  const std::string reason = Reason();
  EXPECT_EQ(TakeError({.prefix = "x509: malformed certificate"}).Text(),
            "x509: malformed certificate: " + reason);
  EXPECT_EQ(ERR_peek_error(), 0u);

  FailToParse();
  EXPECT_EQ(TakeError({.if_empty = "invalid certificate"}).Text(), reason);

  FailToParse();
  const base::Error line = TakeError({.prefix = "i2d_X509", .detail = Detail::kLine});
  EXPECT_EQ(line.message(), "i2d_X509");
  ASSERT_NE(line.cause(), nullptr);
  EXPECT_EQ(line.cause()->Text().rfind("error:", 0), 0u) << line.Text();
  EXPECT_NE(line.cause()->Text().find(reason), std::string::npos) << line.Text();
}

TEST(TakeErrorTest, EmptyQueue) {
  ERR_clear_error();
  EXPECT_EQ(TakeError({.prefix = "TLS read failed", .if_empty = "connection reset"}).Text(),
            "TLS read failed: connection reset");
  EXPECT_EQ(TakeError({.if_empty = "cannot sign"}).Text(), "cannot sign");
  EXPECT_EQ(TakeError({.prefix = "X509_new", .detail = Detail::kLine}).Text(), "X509_new");
  EXPECT_EQ(TakeError({}).Text(), "unknown error");
}

}  // namespace
}  // namespace trel::ossl
