// The JSON encoder for every file the system writes. It produces exact bytes:
// members in the order they are written, one member or element a line, two
// spaces more per nesting level, "[]" / "{}" for empty containers, no final
// newline; or, in the compact layout, the same without any line break or
// space ({"a":[1,2]}). Strings escape '"' and '\\', use \b \f \n \r \t, write other
// control characters, '<', '>', '&', U+2028 and U+2029 as \u00XX-style escapes
// with lower-case hex digits, and each invalid UTF-8 byte as \ufffd.
//
// Usage: a streaming writer into a string it owns.
//   JsonWriter w;
//   w.BeginObject(); w.Key("a"); w.Uint(1); w.EndObject();
//   std::string out = std::move(w).Take();
// Calls must describe one well-formed value; the writer does not check that.
// Not thread-safe.
#ifndef TREL_BASE_JSON_WRITER_H_
#define TREL_BASE_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trel::base {

class JsonWriter {
 public:
  enum class Layout { kIndented, kCompact };

  explicit JsonWriter(Layout layout = Layout::kIndented) : compact_(layout == Layout::kCompact) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // An object member's name; the next call writes its value.
  void Key(std::string_view key);
  void String(std::string_view s);
  void Uint(uint64_t v);
  void Int(int64_t v);
  // The shortest text that reads back as `v` ("1.2", "0"); a NaN or an
  // infinity, which JSON cannot hold, is written as 0.
  void Double(double v);
  void Bool(bool v);
  void Null();

  // The next value, written by the caller: the returned buffer (the
  // writer's own) takes the value's text as this writer would lay it out at
  // depth(), for writers of a fixed shape that need none of the per-token
  // bookkeeping. Valid until the next call.
  std::string* BeginRawValue() {
    BeforeValue();
    return &out_;
  }
  // The containers open around the next value.
  size_t depth() const { return has_items_.size(); }

  // Pre-sizes the output buffer.
  void Reserve(size_t n) { out_.reserve(n); }
  const std::string& str() const { return out_; }
  // Drops the text written so far (once the caller has taken it from str()),
  // keeping the writer's place in the document: a long document can leave in
  // pieces through a buffer of bounded size.
  void Clear() { out_.clear(); }
  std::string Take() && { return std::move(out_); }

 private:
  void BeforeValue();
  void NewLine();

  bool compact_;
  std::string padding_;  // the indentation of the deepest level reached so far
  std::string out_;
  // Per open container: whether it has a member or element yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal with the escapes above.
void AppendJsonString(std::string* out, std::string_view s);

}  // namespace trel::base

#endif  // TREL_BASE_JSON_WRITER_H_
