#include "userlist/json_outline.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace trel::userlist {

namespace {

// Bit masks of a block's quotes, backslashes and brackets (inside strings
// or not).
struct ByteClasses {
  uint64_t quote = 0;
  uint64_t backslash = 0;
  uint64_t open = 0;
  uint64_t close = 0;
};

#if defined(__SSE2__)
// SSE2 is part of every x86-64 processor: no dispatch is needed.
uint64_t Matches(const __m128i (&chunks)[4], char c) {
  const __m128i wanted = _mm_set1_epi8(c);
  uint64_t mask = 0;
  for (int j = 0; j < 4; ++j) {
    const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunks[j], wanted)));
    mask |= static_cast<uint64_t>(bits) << (16 * j);
  }
  return mask;
}

ByteClasses Classify(const char* p) {
  __m128i bytes[4];
  __m128i folded[4];  // '[' and ']' turn into '{' and '}', nothing else does
  const __m128i fold = _mm_set1_epi8(0x20);
  for (int j = 0; j < 4; ++j) {
    bytes[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j));
    folded[j] = _mm_or_si128(bytes[j], fold);
  }
  return ByteClasses{.quote = Matches(bytes, '"'),
                     .backslash = Matches(bytes, '\\'),
                     .open = Matches(folded, '{'),
                     .close = Matches(folded, '}')};
}
#else
ByteClasses Classify(const char* p) {
  ByteClasses c;
  for (size_t i = 0; i < JsonOutline::kBlockBytes; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    switch (p[i]) {
      case '"': c.quote |= bit; break;
      case '\\': c.backslash |= bit; break;
      case '{':
      case '[': c.open |= bit; break;
      case '}':
      case ']': c.close |= bit; break;
      default: break;
    }
  }
  return c;
}
#endif

// Bit i of the result is the parity of bits 0..i of `x`.
uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

}  // namespace

JsonOutline::Block JsonOutline::ReadBlock(const char* p) const {
  const ByteClasses c = Classify(p);
  // The bytes escaped by a backslash, in order: backslashes are rare, so
  // they are followed one by one. An escaped backslash escapes nothing.
  uint64_t escaped = 0;
  uint64_t backslash = c.backslash;
  if (in_string_ && escape_) {
    escaped = 1;
    backslash &= ~uint64_t{1};
  }
  bool escape_out = false;
  while (backslash != 0) {
    const int at = __builtin_ctzll(backslash);
    backslash &= backslash - 1;
    if (at == 63) {
      escape_out = true;
      break;
    }
    const uint64_t next = uint64_t{1} << (at + 1);
    escaped |= next;
    backslash &= ~next;
  }
  // Each quote not escaped opens or closes a string: the bytes from an
  // opening quote up to (not including) its closing one are inside.
  uint64_t inside = PrefixXor(c.quote & ~escaped);
  if (in_string_) inside = ~inside;
  Block block;
  block.open = c.open & ~inside;
  block.close = c.close & ~inside;
  block.in_string = (inside >> 63) != 0;
  block.escape = block.in_string && escape_out;
  return block;
}

size_t JsonOutline::StringTextLength(std::string_view text) {
  if (text.empty()) return 0;
  const char* const from = text.data();
  const void* quote = std::memchr(from, '"', text.size());
  const size_t span = quote == nullptr ? text.size() : static_cast<const char*>(quote) - from;
  // The backslash is looked for only before the quote: the quote bounds the
  // search, so a long string costs each byte once.
  const void* backslash = std::memchr(from, '\\', span);
  return backslash == nullptr ? span : static_cast<const char*>(backslash) - from;
}

}  // namespace trel::userlist
