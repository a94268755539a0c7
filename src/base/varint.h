// Unsigned numbers in as few bytes as they need, for the compact records
// this system keeps of accounts in memory: seven bits a byte, the low ones
// first, the top bit set on every byte but the last (the varints of
// protocol buffers and leveldb). 0 to 127 take one byte, up to 16383 two,
// and a uint32_t at most five.
//
// The readers do not check where the bytes end: they are for records the
// process wrote itself with the writers below, never for outside input.
// Every function is thread-safe (none keeps state).
#ifndef TREL_BASE_VARINT_H_
#define TREL_BASE_VARINT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trel::base {

inline constexpr size_t kMaxVarint32Bytes = 5;

// How many bytes `v` takes.
constexpr size_t Varint32Bytes(uint32_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// Writes `v` at `p`, which has room for Varint32Bytes(v) bytes, and
// returns the end of what it wrote.
inline uint8_t* PutVarint32(uint8_t* p, uint32_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

// Appends `v` to `out`.
inline void AppendVarint32(std::string* out, uint32_t v) {
  uint8_t buf[kMaxVarint32Bytes];
  const uint8_t* end = PutVarint32(buf, v);
  out->append(reinterpret_cast<const char*>(buf), static_cast<size_t>(end - buf));
}

// Reads the number at `p` and moves `p` past it.
inline uint32_t GetVarint32(const uint8_t*& p) {
  uint32_t v = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t b = *p++;
    v |= static_cast<uint32_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
}
inline uint32_t GetVarint32(const char*& p) {
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  const uint32_t v = GetVarint32(u);
  p = reinterpret_cast<const char*>(u);
  return v;
}

// A string after its length (a varint), for strings shorter than 4 GiB:
// how many bytes it takes, writing it, reading it.
constexpr size_t LengthPrefixedBytes(std::string_view s) {
  return Varint32Bytes(static_cast<uint32_t>(s.size())) + s.size();
}
inline void AppendLengthPrefixed(std::string* out, std::string_view s) {
  AppendVarint32(out, static_cast<uint32_t>(s.size()));
  out->append(s);
}
// Reads a string written by AppendLengthPrefixed at `p` and moves `p` past
// it; the view points into the bytes read.
inline std::string_view GetLengthPrefixed(const char*& p) {
  const uint32_t n = GetVarint32(p);
  const std::string_view s(p, n);
  p += n;
  return s;
}

}  // namespace trel::base

#endif  // TREL_BASE_VARINT_H_
