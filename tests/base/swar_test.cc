#include "base/swar.h"

#include <bit>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace trel::base::swar {
namespace {

// What the word tests must agree with: one byte at a time.
bool Special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

int FirstSpecial(const std::string& bytes) {
  for (int i = 0; i < 8; ++i) {
    if (Special(static_cast<unsigned char>(bytes[i]))) return i;
  }
  return -1;
}

bool Plain(const std::string& bytes) {
  for (unsigned char c : bytes) {
    if (c >= 0x80 || Special(c)) return false;
  }
  return true;
}

// Every byte value at every place of a word of plain bytes, and after it a
// second one (a borrow from the first must not hide it or flag a byte
// before it).
TEST(SwarTest, AgreesWithABytewiseScan) {
  static_assert(std::endian::native == std::endian::little);
  for (int first = 0; first < 256; ++first) {
    for (int at = 0; at < 8; ++at) {
      for (int second : {0x00, 0x1f, 0x20, int{'"'}, int{'\\'}, int{'a'}, 0x7f, 0x80, 0xff}) {
        std::string bytes(8, 'x');
        bytes[at] = static_cast<char>(first);
        if (at < 7) bytes[7] = static_cast<char>(second);
        const uint64_t w = Load8(bytes.data());
        const int want = FirstSpecial(bytes);
        const uint64_t flags = JsonSpecialBytes(w);
        SCOPED_TRACE("byte " + std::to_string(first) + " at " + std::to_string(at) + ", then " +
                     std::to_string(second));
        EXPECT_EQ(flags == 0, want < 0);
        if (want >= 0) {
          EXPECT_EQ(FirstFlagged(flags), want);
        }
        EXPECT_EQ(AllPlainAscii(w), Plain(bytes));
        EXPECT_EQ(ZeroBytes(w) != 0, bytes.find('\0') != std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace trel::base::swar
