#include "crypto/pem/keys/bcrypt_pbkdf.h"

#include <gtest/gtest.h>

namespace trel::crypto::pem {
namespace {

// The published Blowfish constants: the first and last words of the P-array
// and of the S-boxes (the hexadecimal digits of pi).
TEST(BcryptPbkdf, BlowfishStartsFromThePiDigits) {
  EXPECT_EQ(BlowfishInitialP(0), 0x243f6a88u);
  EXPECT_EQ(BlowfishInitialP(17), 0x8979fb1bu);
  EXPECT_EQ(BlowfishInitialS(0, 0), 0xd1310ba6u);
  EXPECT_EQ(BlowfishInitialS(3, 255), 0x3ac372e6u);
}

// The full derivation is checked against ssh-keygen's keys in parse_test.cc;
// here its parameter checks and determinism.
TEST(BcryptPbkdf, ParametersAndDeterminism) {
  auto a = BcryptPbkdf("password", "salt", 4, 48);
  auto b = BcryptPbkdf("password", "salt", 4, 48);
  auto c = BcryptPbkdf("password", "salt", 5, 48);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->size(), 48u);
  EXPECT_TRUE(*a == *b);
  EXPECT_FALSE(*a == *c);
  struct Case {
    const char* salt;
    uint32_t rounds;
    size_t len;
  } cases[] = {{"", 4, 32}, {"s", 0, 32}, {"s", 1, 0}, {"s", 1, 1025}};
  for (const Case& c : cases) {
    auto bad = BcryptPbkdf("p", c.salt, c.rounds, c.len);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Text(), "bcrypt_pbkdf: invalid parameters");
  }
}

}  // namespace
}  // namespace trel::crypto::pem
