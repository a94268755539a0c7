/*
 * Streams JSON tokens into one string, working out commas, line breaks and indentation from a
 * stack with one flag per open container. Values call BeforeValue first, which places the
 * separator unless Key has just done so. Opening a container pushes a flag and closing it pops
 * one, so the stack's size is the nesting depth. String text is copied in whole stretches, broken
 * only where an escape is needed.
 */
#include "base/json_writer.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <charconv>
#include <cmath>

#include "base/quote.h"

namespace trel::base {

namespace {

// The ASCII bytes written as they are.
constexpr std::array<bool, 256> MakePlainBytes() {
  std::array<bool, 256> plain{};
  // The range includes 0x7f, which is copied unescaped. PlainWord must accept the same set, or a
  // byte's output would depend on where it falls in the string.
  for (int b = 0x20; b < 0x80; ++b) plain[b] = true;
  for (char b : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(b)] = false;
  return plain;
}
constexpr std::array<bool, 256> kPlainBytes = MakePlainBytes();

// Whether the eight bytes at `p` are all plain (kPlainBytes), tested
// together: a byte equal to c shows as a zero byte of word ^ (c in every
// byte), and the usual zero-byte test then flags it.
bool PlainWord(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  uint64_t w;
  // The caller must have eight readable bytes at `p`; memcpy lets them start at any alignment.
  std::memcpy(&w, p, 8);
  // A zero byte gives 0x00 - 0x01 = 0xff and keeps its high bit; 0x01 gives 0x00. A borrow can
  // wrongly flag a neighbour, but only beside a real hit, so the answer for the whole word stands.
  auto zero = [](uint64_t x) { return (x - kOnes) & ~x; };
  const uint64_t below_space = (w - kOnes * 0x20) & ~w;  // bytes below 0x20
  const uint64_t special = below_space | w | zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\')) |
                           zero(w ^ (kOnes * '<')) | zero(w ^ (kOnes * '>')) |
                           zero(w ^ (kOnes * '&'));
  return (special & kHighs) == 0;
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  // Does not move `start`: each escape branch must set it past the replaced bytes, or they would
  // be written again.
  auto flush = [&] { out->append(s.substr(start, i - start)); };
  while (i < s.size()) {
    // Eight plain bytes at a time: none below 0x20 or above 0x7f, none of
    // '"', '\\', '<', '>', '&'.
    while (s.size() - i >= 8 && PlainWord(s.data() + i)) i += 8;
    while (i < s.size() && kPlainBytes[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      char32_t cp = 0;
      size_t n = DecodeUtf8(s.substr(i), &cp);
      // Only one byte is skipped, so decoding resumes at the very next one.
      if (n == 0) {
        flush();
        out->append("\\ufffd");
        ++i;
        start = i;
        continue;
      }
      // Both are legal in JSON strings but are line terminators in JavaScript. Other valid
      // sequences stay in the pending stretch and are copied unchanged.
      if (cp == 0x2028 || cp == 0x2029) {
        flush();
        out->append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += n;
        start = i;
        continue;
      }
      i += n;
      continue;
    }
    const char* esc = nullptr;
    switch (b) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default: break;
    }
    if (esc != nullptr) {
      flush();
      out->append(esc);
    } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
      flush();
      out->append("\\u00");
      out->push_back(kHex[b >> 4]);
      out->push_back(kHex[b & 0xF]);
    } else {
      ++i;
      continue;
    }
    ++i;
    start = i;
  }
  flush();
  out->push_back('"');
}

void JsonWriter::NewLine() {
  if (compact_) return;
  out_.push_back('\n');
  // Two open containers give four spaces. The padding only grows, and a prefix of it is used at
  // shallower levels.
  const size_t width = has_items_.size() * 2;
  if (padding_.size() < width) padding_.resize(width, ' ');
  out_.append(padding_, 0, width);
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;  // the top-level value
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  NewLine();
}

void JsonWriter::Key(std::string_view key) {
  // Needs an open object, since back() on an empty stack is undefined.
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  NewLine();
  AppendJsonString(&out_, key);
  out_.append(compact_ ? ":" : ": ");
  after_key_ = true;
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  // Pushed after BeforeValue, whose comma and indent belong to the parent.
  has_items_.push_back(false);
}

void JsonWriter::EndObject() {
  bool had = has_items_.back();
  // Popping before NewLine puts the bracket at the parent's indent; an empty container skips the
  // line break.
  has_items_.pop_back();
  if (had) NewLine();
  out_.push_back('}');
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_items_.push_back(false);
}

void JsonWriter::EndArray() {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had) NewLine();
  out_.push_back(']');
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(&out_, s);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  // The longest value has 20 digits, so the conversion cannot fail. to_chars writes no NUL, hence
  // the end pointer.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) v = 0;  // JSON has no infinities or NaN
  char buf[32];
  // Picks the shorter of fixed and exponent notation: 100000 becomes 1e+05.
  auto r = std::to_chars(buf, buf + sizeof(buf), v);  // shortest round-trip form
  out_.append(buf, r.ptr);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
}

void JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
}

}  // namespace trel::base
