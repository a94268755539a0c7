/*
 * Turns arbitrary bytes into text fit for messages. Quote first shortens its input with Clip;
 * then, like EscapeControls, it walks the text one UTF-8 sequence at a time, using the code point
 * and length from DecodeUtf8. A length of 0 makes either loop escape a single byte and resume at
 * the next one. Quote also escapes what IsPrintable rejects, whereas EscapeControls changes only
 * control characters and invalid bytes. The functions share no mutable state.
 */
#include "base/quote.h"

#include <cstdio>

namespace trel::base {

size_t DecodeUtf8(std::string_view s, char32_t* cp) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t len;
  // The smallest code point that needs this many bytes. It exposes overlong forms: C0 AF decodes
  // to 0x2F, which is below 0x80, and is refused.
  char32_t min;
  char32_t c;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, c = b0 & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which indexes s up to len - 1.
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // Surrogates are refused although their bit pattern is well formed: ED A0 80 decodes to 0xD800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return len;
}

namespace {

// Printable in the sense of the quoting: letters, marks, numbers, punctuation,
// symbols and the ASCII space. Without a Unicode table we treat the C1
// controls, the surrogates' neighbours and the format/separator characters we
// know of as non-printable and everything else above ASCII as printable.
bool IsPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0xA0) return false;
  if (c == 0xAD || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
  if (c >= 0x200B && c <= 0x200F) return false;
  if (c >= 0x202A && c <= 0x202E) return false;
  if (c >= 0x2060 && c <= 0x206F) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

std::string Clip(std::string_view value) {
  if (value.size() <= kMaxQuotedBytes) return std::string(value);
  // value[cut] is the first byte to be dropped, and it exists because the value is longer than the
  // limit. If it is a continuation byte, the cut splits a sequence: with a three-byte character
  // starting at 255, cut moves from 256 to 255 and the whole character goes.
  size_t cut = kMaxQuotedBytes;
  // Back off over continuation bytes (at most three) to the sequence start.
  for (int i = 0; i < 3 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80; ++i) --cut;
  // Still on a continuation byte after three steps means this is not valid UTF-8, so there is no
  // sequence start to respect and the full limit applies.
  if ((static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) cut = kMaxQuotedBytes;
  return std::string(value.substr(0, cut)) + "...";
}

std::string Quote(std::string_view text_in) {
  // text is a view into this copy, so the copy has to live as long as the loop.
  const std::string clipped = Clip(text_in);
  std::string_view text = clipped;
  std::string out = "\"";
  char buf[16];
  while (!text.empty()) {
    char32_t c = 0;
    size_t n = DecodeUtf8(text, &c);
    // Only the first byte is given up, so valid text behind it survives: C3 followed by "A"
    // becomes \xc3 and then A.
    if (n == 0) {
      std::snprintf(buf, sizeof(buf), "\\x%02x", static_cast<unsigned char>(text[0]));
      out += buf;
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintable(c)) {
          out.append(text.substr(0, n));
        } else if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof(buf), "\\x%02x", static_cast<unsigned>(c));
          out += buf;
        } else if (c < 0x10000) {
          std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          std::snprintf(buf, sizeof(buf), "\\U%08x", static_cast<unsigned>(c));
          out += buf;
        }
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[16];
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text[0]);
    // Printable ASCII, the common case, goes through a byte at a time.
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(text[0]);
      text.remove_prefix(1);
      continue;
    }
    char32_t c = 0;
    const size_t n = DecodeUtf8(text, &c);
    if (n == 0) {
      std::snprintf(buf, sizeof(buf), "\\x%02x", b);
      out += buf;
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof(buf), "\\x%02x", static_cast<unsigned>(c));
          out += buf;
        } else if (c >= 0x80 && c <= 0x9F) {
          std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(text.substr(0, n));
        }
    }
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace trel::base
