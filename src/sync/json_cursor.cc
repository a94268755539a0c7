/*
 * Walks a JSON text from p_ to end_, checking its syntax while handing out one value at a time.
 * The public readers skip whitespace and leave the token itself to the Scan methods, and callers
 * normally use Peek to choose the reader. Strings are returned as views into the text unless an
 * escape forces a decoded copy into scratch_, a buffer that number conversion also uses. A syntax
 * error goes through Fail, which empties the remaining range so that later calls stop at their end
 * checks. Callers step through containers with NextMember and NextElement, or pass over a value
 * with Skip, and call Finish last.
 */
#include "sync/json_cursor.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/json.h"

namespace trel::sync {

namespace {

// Byte classes inside a string.
enum : uint8_t { kPlain, kQuote, kBackslash, kControl, kMultiByte };

// Entries not set here stay zero, which is kPlain, so kPlain must remain the first enumerator.
constexpr std::array<uint8_t, 256> MakeStringClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMultiByte;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  return t;
}
constexpr std::array<uint8_t, 256> kStringClass = MakeStringClasses();

// The number of plain bytes (neither a quote, a backslash, a control
// character nor part of a multi-byte sequence) that start the 8 bytes at
// `p`; 8 when all are plain.
size_t PlainPrefix(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  // The high bit of each byte that is zero; the borrow may also mark bytes
  // after a marked one, never before, so the first mark is exact.
  auto zero_bytes = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  // Xor turns a byte equal to the quote or backslash into zero. Subtracting 0x20 sets the high bit
  // of a control byte (0x1F becomes 0xFF) but not of a space (0x20 becomes 0). Bytes from 0x80 up
  // are masked out of that test by ~v and marked by the last term instead.
  const uint64_t special = zero_bytes(v ^ (kOnes * '"')) | zero_bytes(v ^ (kOnes * '\\')) |
                           ((v - kOnes * 0x20) & ~v & kHighs) | (v & kHighs);
  if (special == 0) return 8;
  if constexpr (std::endian::native == std::endian::little) {
    // A mark is bit 7 of its byte, so a quote in the third byte gives 23 trailing zeros, and 23 /
    // 8 = 2 plain bytes before it.
    return static_cast<size_t>(std::countr_zero(special)) / 8;
  } else {
    return static_cast<size_t>(std::countl_zero(special)) / 8;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the well-formed UTF-8 sequence (RFC 3629) starting at `p`,
// whose first byte is 0x80 or above; 0 when it is not one.
size_t Utf8Length(const unsigned char* p, const unsigned char* end) {
  auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  const size_t left = static_cast<size_t>(end - p);
  const unsigned char b = p[0];
  if (in(b, 0xC2, 0xDF)) return left >= 2 && in(p[1], 0x80, 0xBF) ? 2 : 0;
  if (in(b, 0xE0, 0xEF)) {
    if (left < 3) return 0;
    // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
    // would encode a surrogate.
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return in(p[1], lo, hi) && in(p[2], 0x80, 0xBF) ? 3 : 0;
  }
  if (in(b, 0xF0, 0xF4)) {
    if (left < 4) return 0;
    // The same idea for four bytes: 0xF0 needs 0x90 or more to avoid an overlong form, and 0xF4 at
    // most 0x8F to stay within U+10FFFF.
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return in(p[1], lo, hi) && in(p[2], 0x80, 0xBF) && in(p[3], 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Does no checking of `cp`: ScanEscape has already ruled out surrogates, and its pairs reach at
// most 0x10FFFF. For example, 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string JsonCursor::Number::Text() const {
  switch (type) {
    case Type::kUnsigned: return fmt::format("{}", u);
    case Type::kInteger: return fmt::format("{}", i);
    case Type::kFloat: return base::Json(f).dump();
  }
  return "";
}

std::string_view KindName(JsonCursor::Kind kind) {
  switch (kind) {
    case JsonCursor::Kind::kNull: return "null";
    case JsonCursor::Kind::kBool: return "bool";
    case JsonCursor::Kind::kNumber: return "number";
    case JsonCursor::Kind::kString: return "string";
    case JsonCursor::Kind::kArray: return "array";
    case JsonCursor::Kind::kObject: return "object";
  }
  return "null";
}

JsonCursor::JsonCursor(std::string_view text)
    : p_(text.data()), end_(text.data() + text.size()) {
  if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
    if (text.size() >= 3 && text[1] == '\xBB' && text[2] == '\xBF') {
      p_ += 3;
    } else {
      // No JSON value starts with 0xEF, so an incomplete byte order mark is an error straight
      // away.
      Fail();
    }
  }
}

// Moving p_ to the end is what makes errors sticky: the readers test for the end before they look
// at a byte, so they need no separate check of failed_.
void JsonCursor::Fail() {
  failed_ = true;
  p_ = end_;
}

void JsonCursor::SkipWhitespace() {
  // Most tokens follow no whitespace or a single space.
  while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' && IsWhitespace(*p_)) ++p_;
}

void JsonCursor::Expect(char c) {
  SkipWhitespace();
  if (p_ != end_ && *p_ == c) {
    ++p_;
  } else {
    Fail();
  }
}

// Decides from the first byte alone, so "tru" is reported as kBool and a lone "-" as kNumber; the
// reader called next finds the error.
JsonCursor::Kind JsonCursor::Peek() {
  SkipWhitespace();
  if (p_ == end_) {
    Fail();
    return Kind::kNull;
  }
  switch (*p_) {
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case '"': return Kind::kString;
    case 't':
    case 'f': return Kind::kBool;
    case 'n': return Kind::kNull;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Kind::kNumber;
    default: Fail(); return Kind::kNull;
  }
}

// Does not look at the byte after the word. In "nullx" the word matches and the "x" is left for
// the next separator check or Finish to reject.
void JsonCursor::ScanLiteral(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) >= word.size() &&
      std::string_view(p_, word.size()) == word) {
    p_ += word.size();
  } else {
    Fail();
  }
}

void JsonCursor::ReadNull() {
  SkipWhitespace();
  ScanLiteral("null");
}

bool JsonCursor::ReadBool() {
  SkipWhitespace();
  if (p_ != end_ && *p_ == 't') {
    ScanLiteral("true");
    // A "t" that does not begin "true" has just failed the cursor, and must then read as false.
    return !failed_;
  }
  ScanLiteral("false");
  return false;
}

std::string_view JsonCursor::ReadString() {
  SkipWhitespace();
  return ScanString(true);
}

// With `decode` false the result is not usable: after an escape, the view covers only the text
// behind the last one. Syntax, escapes and UTF-8 are checked either way.
std::string_view JsonCursor::ScanString(bool decode) {
  if (p_ == end_ || *p_ != '"') {
    Fail();
    return {};
  }
  ++p_;
  const char* start = p_;
  bool escaped = false;  // whether the decoded text is in scratch_
  while (p_ != end_) {
    switch (kStringClass[static_cast<unsigned char>(*p_)]) {
      case kPlain:
        ++p_;
        // PlainPrefix loads 8 bytes, so it may run only while that many remain; the last few go
        // through the table one at a time.
        while (end_ - p_ >= 8) {
          const size_t n = PlainPrefix(p_);
          p_ += n;
          if (n < 8) break;
        }
        continue;
      case kQuote: {
        std::string_view out;
        if (escaped) {
          scratch_.append(start, p_);
          out = scratch_;
        } else {
          out = std::string_view(start, static_cast<size_t>(p_ - start));
        }
        ++p_;
        return out;
      }
      case kBackslash:
        if (decode) {
          // Only the first escape clears the buffer; later ones add to it. For a\nb the buffer
          // receives "a", then the newline, and the closing quote adds "b".
          if (!escaped) scratch_.clear();
          scratch_.append(start, p_);
          escaped = true;
        }
        if (!ScanEscape(decode)) {
          Fail();
          return {};
        }
        start = p_;
        continue;
      case kControl:
        Fail();
        return {};
      case kMultiByte: {
        size_t n = Utf8Length(reinterpret_cast<const unsigned char*>(p_),
                              reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) {
          Fail();
          return {};
        }
        // `start` stays where it is, so the checked bytes are copied or viewed along with the
        // plain text around them.
        p_ += n;
        continue;
      }
    }
  }
  Fail();  // no closing quote
  return {};
}

// Returns false for a bad escape and leaves the call to Fail to ScanString. On success p_ is just
// past the escape, including both halves of a surrogate pair.
bool JsonCursor::ScanEscape(bool decode) {
  ++p_;  // the backslash
  if (p_ == end_) return false;
  char c = *p_++;
  char simple = 0;
  switch (c) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': break;
    default: return false;
  }
  if (c != 'u') {
    if (decode) scratch_.push_back(simple);
    return true;
  }
  auto hex4 = [this]() -> int {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = base::HexValue(p_[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    p_ += 4;
    return v;
  };
  int cp = hex4();
  if (cp < 0) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate must be followed by an escaped low one.
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    int low = hex4();
    // The -1 that hex4 returns for bad digits is also below 0xDC00, so this one test covers it.
    if (low < 0xDC00 || low > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    return false;
  }
  if (decode) AppendUtf8(&scratch_, static_cast<uint32_t>(cp));
  return true;
}

JsonCursor::Number JsonCursor::ReadNumber() {
  SkipWhitespace();
  return ScanNumber();
}

JsonCursor::Number JsonCursor::ScanNumber() {
  Number n;
  const char* start = p_;
  bool negative = false;
  if (p_ != end_ && *p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_ || !IsDigit(*p_)) {
    Fail();
    return n;
  }
  // Accumulate the integer part, noting overflow of 64 bits.
  uint64_t value = 0;
  bool overflow = false;
  if (*p_ == '0') {
    // A leading zero stands alone: in "01" the number ends here and the "1" is rejected by
    // whatever reads next.
    ++p_;
  } else {
    while (p_ != end_ && IsDigit(*p_)) {
      auto d = static_cast<uint64_t>(*p_ - '0');
      // Tests before multiplying whether value * 10 + d still fits. With 1844674407370955161 so
      // far, a 5 gives exactly the maximum and a 6 overflows. After that `value` is meaningless,
      // but scanning goes on to find the end of the number.
      if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
      value = value * 10 + d;
      ++p_;
    }
  }
  bool is_float = false;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !IsDigit(*p_)) {
      Fail();
      return n;
    }
    while (p_ != end_ && IsDigit(*p_)) ++p_;
    is_float = true;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !IsDigit(*p_)) {
      Fail();
      return n;
    }
    while (p_ != end_ && IsDigit(*p_)) ++p_;
    is_float = true;
  }
  // The spelling decides, not the value: "1.0" and "1e2" become floats, while "-0" becomes a
  // signed 0.
  if (!is_float && !overflow) {
    if (!negative) {
      n.type = Number::Type::kUnsigned;
      n.u = value;
      return n;
    }
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // of INT64_MIN
    if (value <= kMinMagnitude) {
      n.type = Number::Type::kInteger;
      // The magnitude 2^63 does not fit in int64_t, so it cannot be cast and negated like the
      // others.
      n.i = value == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                   : -static_cast<int64_t>(value);
      return n;
    }
  }
  // Fractions, exponents and integers beyond 64 bits are doubles, as strtod
  // reads them; one that overflows is bad input.
  scratch_.assign(start, p_);
  n.type = Number::Type::kFloat;
  // strtod needs a terminated string, which the text need not be, hence the copy. It overwrites
  // scratch_, so a decoded name or string viewed there is lost even when Skip passes over a float.
  n.f = std::strtod(scratch_.c_str(), nullptr);
  if (!std::isfinite(n.f)) Fail();
  return n;
}

void JsonCursor::BeginObject() { Expect('{'); }

// The closing brace is accepted only before a comma is consumed. In {"a":1,} the comma is taken
// first, and ScanString then fails on the brace.
bool JsonCursor::NextMember(bool* first, std::string_view* name) {
  SkipWhitespace();
  if (p_ == end_) {
    Fail();
    return false;
  }
  if (*p_ == '}') {
    ++p_;
    return false;
  }
  if (!*first) {
    if (*p_ != ',') {
      Fail();
      return false;
    }
    ++p_;
    SkipWhitespace();
  }
  *first = false;
  *name = ScanString(true);
  Expect(':');
  return !failed_;
}

void JsonCursor::BeginArray() { Expect('['); }

// Does not check that a value follows the comma: for [1,] it returns true, and the caller's read
// of the element fails on the bracket.
bool JsonCursor::NextElement(bool* first) {
  SkipWhitespace();
  if (p_ == end_) {
    Fail();
    return false;
  }
  if (*p_ == ']') {
    ++p_;
    return false;
  }
  if (!*first) {
    if (*p_ != ',') {
      Fail();
      return false;
    }
    ++p_;
  }
  *first = false;
  return true;
}

void JsonCursor::Skip() {
  // Entries above this mark are the containers opened by this call; the value is complete once the
  // stack is back at this size.
  const size_t base = nesting_.size();
  for (;;) {
    // A value starts here.
    switch (Peek()) {
      case Kind::kObject:
        ++p_;
        SkipWhitespace();
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          // Leaves the switch for the loop below, since an empty container is already a finished
          // value. The `continue` cases go back to read the first value inside.
          break;
        }
        nesting_.push_back('{');
        ScanString(false);
        Expect(':');
        continue;
      case Kind::kArray:
        ++p_;
        SkipWhitespace();
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          break;
        }
        nesting_.push_back('[');
        continue;
      case Kind::kString: ScanString(false); break;
      case Kind::kNumber: ScanNumber(); break;
      case Kind::kBool: ReadBool(); break;
      case Kind::kNull: ReadNull(); break;
    }
    // A value ended: close containers until one continues.
    for (;;) {
      // Tested first, because after a failure the containers still open will never be closed and
      // must be dropped from the stack.
      if (failed_) {
        nesting_.resize(base);
        return;
      }
      if (nesting_.size() == base) return;
      SkipWhitespace();
      const char close = nesting_.back() == '{' ? '}' : ']';
      if (p_ != end_ && *p_ == close) {
        ++p_;
        nesting_.pop_back();
        continue;
      }
      if (p_ == end_ || *p_ != ',') {
        Fail();
        continue;
      }
      ++p_;
      // After a comma an object needs a name and colon before its next value, while an array goes
      // straight on to the value.
      if (nesting_.back() == '{') {
        SkipWhitespace();
        ScanString(false);
        Expect(':');
      }
      break;
    }
  }
}

// Needed after the top-level value because the readers stop at its last byte: without this call,
// the "x" in "{} x" would go unnoticed.
void JsonCursor::Finish() {
  SkipWhitespace();
  if (p_ != end_ && *p_ != '\0') Fail();
}

}  // namespace trel::sync
