// Byte tests on eight bytes at once ("SIMD within a register"), for the
// scanners that skip the plain bytes of JSON text a word at a time.
//
// A word holds eight bytes in the order of memory (Load8). A test returns
// the word with the high bit set in the bytes it flags, and no other bits.
// Flags are exact up to the first (lowest-addressed, on a little-endian
// machine) flagged byte: a borrow may flag bytes after a truly flagged one,
// never before it. So a zero result means no byte qualifies, and the lowest
// flag marks the first byte that does (FirstFlagged). All functions are
// pure and thread-safe.
#ifndef TREL_BASE_SWAR_H_
#define TREL_BASE_SWAR_H_

#include <cstdint>
#include <cstring>

namespace trel::base::swar {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;

// The word of `c` repeated eight times.
constexpr uint64_t Repeat(unsigned char c) { return kOnes * c; }

// The eight bytes at `p`, which need no alignment.
inline uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof(w));
  return w;
}

// Flags the zero bytes.
constexpr uint64_t ZeroBytes(uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// Flags the bytes below `n` (n <= 128); bytes of 0x80 and above never.
constexpr uint64_t BytesBelow(uint64_t w, unsigned char n) { return (w - Repeat(n)) & ~w & kHighs; }

// Flags the bytes equal to `c`.
constexpr uint64_t BytesEqual(uint64_t w, unsigned char c) { return ZeroBytes(w ^ Repeat(c)); }

// Flags the bytes a JSON string cannot hold as they are: the quote, the
// backslash and control bytes (below 0x20). Bytes of 0x80 and above (UTF-8)
// are not flagged.
constexpr uint64_t JsonSpecialBytes(uint64_t w) {
  return BytesEqual(w, '"') | BytesEqual(w, '\\') | BytesBelow(w, 0x20);
}

// Whether all eight bytes are plain ASCII string bytes: below 0x80 and not
// flagged by JsonSpecialBytes.
constexpr bool AllPlainAscii(uint64_t w) { return (w & kHighs) == 0 && JsonSpecialBytes(w) == 0; }

// The index in memory order (0 to 7) of the first flagged byte of `flags`,
// which is not zero; for a little-endian machine.
constexpr int FirstFlagged(uint64_t flags) { return __builtin_ctzll(flags) / 8; }

// Words written as in memory on a little-endian machine: the first byte is
// the lowest.
static_assert(AllPlainAscii(Repeat('a')) && !AllPlainAscii(Repeat('a') - 0x42) &&
              !AllPlainAscii(Repeat('"')) && !AllPlainAscii(0x6161616161615c61ull) &&
              !AllPlainAscii(0x61616161616161e1ull) && !AllPlainAscii(0x0a61616161616161ull));
static_assert(JsonSpecialBytes(0x61616161616161e1ull) == 0 &&
              FirstFlagged(JsonSpecialBytes(0x6122616161615c61ull)) == 1 &&
              FirstFlagged(JsonSpecialBytes(0x000a616161616161ull)) == 6);

}  // namespace trel::base::swar

#endif  // TREL_BASE_SWAR_H_
