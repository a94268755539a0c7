#include "base/varint.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trel::base {
namespace {

// Each number's exact bytes (records written before keep their meaning),
// at every length boundary; written both ways and read back both ways.
TEST(VarintTest, NumbersHaveTheirBytesAndReadBack) {
  struct Case {
    uint32_t value;
    std::string bytes;
  } cases[] = {
      {0, std::string(1, '\0')},
      {1, "\x01"},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {300, "\xac\x02"},
      {16383, "\xff\x7f"},
      {16384, "\x80\x80\x01"},
      {(1u << 21) - 1, "\xff\xff\x7f"},
      {1u << 21, "\x80\x80\x80\x01"},
      {(1u << 28) - 1, "\xff\xff\xff\x7f"},
      {1u << 28, "\x80\x80\x80\x80\x01"},
      {0xffffffffu, "\xff\xff\xff\xff\x0f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Varint32Bytes(c.value), c.bytes.size());
    std::string appended = "x";
    AppendVarint32(&appended, c.value);
    EXPECT_EQ(appended, "x" + c.bytes);

    uint8_t buf[kMaxVarint32Bytes + 1] = {};
    const uint8_t* end = PutVarint32(buf, c.value);
    ASSERT_EQ(static_cast<size_t>(end - buf), c.bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), c.bytes.size()), c.bytes);

    const uint8_t* u = buf;
    EXPECT_EQ(GetVarint32(u), c.value);
    EXPECT_EQ(u, end);
    const char* p = appended.data() + 1;
    EXPECT_EQ(GetVarint32(p), c.value);
    EXPECT_EQ(p, appended.data() + appended.size());
  }
}

// Numbers and strings back to back read back in order, each read leaving
// the pointer at the next.
TEST(VarintTest, RecordsReadBackInOrder) {
  const std::vector<std::string> strings = {"", "alice", std::string(200, 'h'),
                                            std::string("\0\x80", 2)};
  std::string record;
  for (const std::string& s : strings) {
    const size_t before = record.size();
    AppendLengthPrefixed(&record, s);
    EXPECT_EQ(record.size() - before, LengthPrefixedBytes(s));
    AppendVarint32(&record, static_cast<uint32_t>(s.size()) * 1000);
  }
  // "": length 0, then 0; "alice": length 5, then 5000 in two bytes.
  EXPECT_EQ(record.substr(0, 10), std::string("\0\0\x05"
                                              "alice"
                                              "\x88\x27",
                                              10));
  const char* p = record.data();
  for (const std::string& s : strings) {
    EXPECT_EQ(GetLengthPrefixed(p), s);
    EXPECT_EQ(GetVarint32(p), s.size() * 1000);
  }
  EXPECT_EQ(p, record.data() + record.size());
}

}  // namespace
}  // namespace trel::base
