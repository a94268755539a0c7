/*
 * Decodes hand-built byte strings and checks both the values and how much input is left. One
 * reader takes a whole message field by field until it is empty; then damaged inputs, each with
 * its own reader, must be refused.
 */
#include "crypto/sshutil/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace trel::crypto::sshutil {
namespace {

using namespace std::string_literals;

TEST(WireReader, ReadsIntegersStringsAndMpints) {
  // The s suffix keeps the zero bytes; converting a plain literal would stop at the first one.
  std::string data =
      "\x00\x00\x00\x03"
      "abc"
      "\x00\x00\x00\x00\x00\x00\x01\x02"
      "\x01"
      "\x00\x00\x00\x03\x00\x00\x81"s;
  WireReader r(data);
  std::string_view s, m;
  uint64_t u64;
  bool b;
  ASSERT_TRUE(r.ReadString(&s));
  EXPECT_EQ(s, "abc");
  ASSERT_TRUE(r.ReadUint64(&u64));
  EXPECT_EQ(u64, 0x102u);
  ASSERT_TRUE(r.ReadBool(&b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(r.ReadMpint(&m));
  EXPECT_EQ(m, "\x81");  // leading zeros dropped
  EXPECT_TRUE(r.empty());
}

TEST(WireReader, FailedReadsLeaveTheReaderAndNeverOverrun) {
  // The literals break after the length because a hex escape would swallow the "a" that follows.
  struct Case {
    std::string data;
    const char* what;
  } cases[] = {
      {"\x00\x00\x00"s, "short length"},
      {"\x00\x00\x00\x05"
       "abcd"s,
       "string shorter than its length"},
      {"\xff\xff\xff\xff"
       "abcd"s,
       "huge length"},
      {"\x00\x00\x00\x01\x80"s, "negative mpint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WireReader r(c.data);
    std::string_view v;
    bool ok = std::string(c.what) == "negative mpint" ? r.ReadMpint(&v) : r.ReadString(&v);
    EXPECT_FALSE(ok);
    // Even the length bytes count as unread after a failure.
    EXPECT_EQ(r.rest().size(), c.data.size());
  }
  WireReader empty("");
  uint32_t u32;
  uint8_t byte;
  EXPECT_FALSE(empty.ReadUint32(&u32));
  EXPECT_FALSE(empty.ReadByte(&byte));
}

}  // namespace
}  // namespace trel::crypto::sshutil
