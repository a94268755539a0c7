// The scalar readings the user-list decoder shares: JSON kinds as base::Json
// names them, numbers told apart as base::Json does, strings read in place,
// and member names matched to fields. Internal to the sync module.
#ifndef TREL_USERLIST_JSON_SCALARS_H_
#define TREL_USERLIST_JSON_SCALARS_H_

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/json.h"

namespace trel::userlist::decoding {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// The JSON type name of a kind, as base::JsonTypeName writes it.
inline std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "null";
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A number told apart as base::Json does: without a sign and within uint64
// it is unsigned, with a sign and within int64 signed, anything else a float.
struct Number {
  enum class Type { kUnsigned, kInteger, kFloat };
  Type type = Type::kUnsigned;
  uint64_t u = 0;  // kUnsigned
  int64_t i = 0;   // kInteger
  double f = 0;    // kFloat

  // The value as base::Json::dump writes it ("7", "-1", "1.5").
  std::string Text() const {
    switch (type) {
      case Type::kUnsigned: return fmt::format("{}", u);
      case Type::kInteger: return fmt::format("{}", i);
      case Type::kFloat: return base::Json(f).dump();
    }
    return "";
  }
};

// Reads `token`, a number followed by nothing but whitespace. False when it
// is no JSON number, or one that overflows a double.
inline bool ParseNumber(std::string_view token, Number* n) {
  while (!token.empty() && IsWhitespace(token.back())) token.remove_suffix(1);
  const char* p = token.data();
  const char* const end = p + token.size();
  bool negative = false;
  if (p != end && *p == '-') {
    negative = true;
    ++p;
  }
  if (p == end || !IsDigit(*p)) return false;
  uint64_t value = 0;
  bool overflow = false;
  if (*p == '0') {
    ++p;
  } else {
    while (p != end && IsDigit(*p)) {
      auto d = static_cast<uint64_t>(*p - '0');
      if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
      value = value * 10 + d;
      ++p;
    }
  }
  bool is_float = false;
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !IsDigit(*p)) return false;
    while (p != end && IsDigit(*p)) ++p;
    is_float = true;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) return false;
    while (p != end && IsDigit(*p)) ++p;
    is_float = true;
  }
  if (p != end) return false;
  if (!is_float && !overflow) {
    if (!negative) {
      n->type = Number::Type::kUnsigned;
      n->u = value;
      return true;
    }
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // of INT64_MIN
    if (value <= kMinMagnitude) {
      n->type = Number::Type::kInteger;
      n->i = value == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                    : -static_cast<int64_t>(value);
      return true;
    }
  }
  // Fractions, exponents and integers beyond 64 bits are doubles, as strtod
  // reads them.
  const std::string text(token);
  n->type = Number::Type::kFloat;
  n->f = std::strtod(text.c_str(), nullptr);
  return std::isfinite(n->f);
}

// The text of a string without escapes, read where it is in the body from
// `begin` (just past its opening quote) up to `limit`; false when it has an
// escape (the parser must decode it). The parser has checked already that
// the string closes and holds valid UTF-8 and no control characters.
inline bool PlainString(const char* begin, const char* limit, std::string_view* out) {
  const void* quote = std::memchr(begin, '"', static_cast<size_t>(limit - begin));
  if (quote == nullptr) return false;
  const auto size = static_cast<size_t>(static_cast<const char*>(quote) - begin);
  if (std::memchr(begin, '\\', size) != nullptr) return false;
  *out = std::string_view(begin, size);
  return true;
}

// The field of a record that the member `name` stands for: its index in
// `fields`, matched exactly, else without regard to case; -1 when unknown.
template <size_t N>
int FieldOf(const std::array<std::string_view, N>& fields, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (fields[i] == name) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (base::EqualFold(fields[i], name)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace trel::userlist::decoding

#endif  // TREL_USERLIST_JSON_SCALARS_H_
