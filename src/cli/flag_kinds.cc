/*
 * Turns option text into integers, floating-point numbers and durations for the traits of the
 * numeric option kinds. ParseInt and ParseUint settle the sign, then share ParseDigits for
 * prefixes, underscores and the 64-bit limit. All failures give the same bare error, because the
 * option name is added by the parser.
 */
#include "cli/flag_kinds.h"

#include <charconv>
#include <limits>

#include "base/float_text.h"

namespace trel::cli {
namespace {

base::Error ParseError() { return base::Error("parse error"); }

// The digits and base of an unsigned number; base 0 reads the prefix.
base::Result<uint64_t> ParseDigits(std::string_view s, int base) {
  bool prefixed = false;
  if (base == 0) {
    base = 10;
    if (s.size() >= 2 && s[0] == '0') {
      // Setting bit 0x20 lowercases an ASCII letter, so "0X1F" reads like "0x1f".
      char p = static_cast<char>(s[1] | 0x20);
      if (p == 'x' || p == 'o' || p == 'b') {
        base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
        s.remove_prefix(2);
        prefixed = true;
      } else {
        // A bare leading zero means octal: "017" is 15 and "08" fails. "0" alone has no digits
        // left and returns zero early.
        base = 8;
        s.remove_prefix(1);
        prefixed = true;
        if (s.empty()) return uint64_t{0};
      }
    }
  }
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // Only between digits (or after a prefix), and only with a prefix.
      if (!prefixed || i + 1 == s.size() || s[i + 1] == '_') return ParseError();
      continue;
    }
    digits += s[i];
  }
  // A prefix without digits, such as "0x", ends here.
  if (digits.empty()) return ParseError();
  uint64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // from_chars stops at the first character it cannot use, so the end pointer must be checked as
  // well; the error code catches overflow.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return ParseError();
  return v;
}

}  // namespace

base::Result<uint64_t> ParseUint(std::string_view text, int base) {
  if (text.empty() || text[0] == '+' || text[0] == '-') return ParseError();
  return ParseDigits(text, base);
}

base::Result<int64_t> ParseInt(std::string_view text, int base) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return ParseError();
  auto u = ParseDigits(text, base);
  if (!u.ok()) return u.error();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative range reaches one further, to a magnitude of 9223372036854775808. Negating in
    // unsigned arithmetic avoids the signed overflow that value would cause.
    if (*u > kMax + 1) return ParseError();
    return static_cast<int64_t>(0 - *u);
  }
  if (*u > kMax) return ParseError();
  return static_cast<int64_t>(*u);
}

base::Result<double> ParseFloat(std::string_view text) {
  // Underscores are allowed only in hexadecimal floats, which are not read.
  if (text.empty() || text.find('_') != std::string_view::npos) return ParseError();
  std::string_view body = text;
  bool negative = false;
  // from_chars does not accept a leading plus, so the sign is taken off by hand.
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // A second sign is refused here because from_chars would accept the minus in "+-1".
  if (body.empty() || body[0] == '+' || body[0] == '-') return ParseError();
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return ParseError();
  return negative ? -v : v;
}

std::string Float64Traits::Format(double v) { return base::FormatFloat(v); }

base::Result<base::Duration> DurationTraits::Parse(std::string_view t) {
  auto d = base::ParseDuration(t);
  // The detailed duration error is dropped so that durations fail with the same text as numbers.
  if (!d.ok()) return ParseError();
  return *d;
}

}  // namespace trel::cli
