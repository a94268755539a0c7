/*
 * Reads UUID text into sixteen bytes, draws random ones from the kernel and writes the canonical
 * text. The length of the input alone picks the form to parse; the wrapped forms are cut down to
 * the canonical 36 characters and share its checks. Bytes keep the order of the text, with no
 * swapping.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>

#include "base/ascii.h"
#include "base/quote.h"

namespace trel::base {

Result<Uuid> Uuid::Parse(std::string_view s) {
  switch (s.size()) {
    case 36: break;
    case 45:
      if (!EqualFold(s.substr(0, 9), "urn:uuid:")) {
        return Error("invalid urn prefix: " + Quote(s.substr(0, 9)));
      }
      s.remove_prefix(9);
      break;
    case 38: s = s.substr(1, 36); break;
    case 32: {
      std::array<uint8_t, 16> b{};
      for (size_t i = 0; i < 16; ++i) {
        int hi = HexValue(s[2 * i]);
        int lo = HexValue(s[2 * i + 1]);
        // Checked before the shift, as a negative value marks a character that is not a hex digit.
        if (hi < 0 || lo < 0) return Error("invalid UUID format");
        b[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return Uuid(b);
    }
    default: return Error("invalid UUID length: " + std::to_string(s.size()));
  }
  // Each form that gets here is 36 characters long, so the fixed positions exist.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return Error("invalid UUID format");
  }
  // Where each byte's first digit stands; the jumps, such as 6 to 9, step over hyphens.
  static constexpr size_t kPairs[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexValue(s[kPairs[i]]);
    int lo = HexValue(s[kPairs[i] + 1]);
    if (hi < 0 || lo < 0) return Error("invalid UUID format");
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return Uuid(b);
}

Result<Uuid> Uuid::NewRandom() {
  std::array<uint8_t, 16> b{};
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop goes on behind those received.
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Syscall("getrandom", errno);
    }
    got += static_cast<size_t>(n);
  }
  // Only the high half changes: 0xAB becomes 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(b);
}

std::string Uuid::ToString() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0xF]);
  }
  return out;
}

}  // namespace trel::base
