// A forward-only reader of one JSON text in place, value by value, for
// decoders that fill their records as they read instead of building a
// document first.
//
// It accepts exactly the texts base::ParseJson accepts: an optional UTF-8
// byte order mark, one value, trailing whitespace, and nothing after it but
// an optional NUL byte and whatever follows that; strings must be valid UTF-8
// with valid escapes (surrogates paired); numbers that overflow a double are
// rejected. Integers are told apart as base::Json does: without a sign and
// within uint64 they are unsigned, with a sign and within int64 they are
// signed, anything else is a float.
//
// Errors are sticky: on the first syntax error the cursor jumps to the end of
// the text, failed() turns true and stays so, and every later call returns at
// once with a neutral value (loops over members and elements end). It keeps
// no message: ask base::CheckJsonSyntax for the parser's own words.
//
// The cursor does not own the text, which must outlive it. Not thread-safe.
#ifndef TREL_SYNC_JSON_CURSOR_H_
#define TREL_SYNC_JSON_CURSOR_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trel::sync {

class JsonCursor {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  struct Number {
    enum class Type { kUnsigned, kInteger, kFloat };
    Type type = Type::kUnsigned;
    uint64_t u = 0;  // kUnsigned
    int64_t i = 0;   // kInteger
    double f = 0;    // kFloat
    // The value as base::Json::dump writes it ("7", "-1", "1.5").
    std::string Text() const;
  };

  // Starts before the first value (past a byte order mark).
  explicit JsonCursor(std::string_view text);

  JsonCursor(const JsonCursor&) = delete;
  JsonCursor& operator=(const JsonCursor&) = delete;

  bool failed() const { return failed_; }

  // The number of bytes not read yet.
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  // The kind of the next value, consuming only the whitespace before it.
  // Fails (and says kNull) when no value starts there.
  Kind Peek();

  // Reading the next value, which must be of the kind named.
  void ReadNull();
  bool ReadBool();
  Number ReadNumber();
  // The decoded string. The view stays valid until the next call.
  std::string_view ReadString();

  // Objects: after BeginObject, each NextMember call consumes the separator,
  // the member name and the colon, and gives the decoded name (valid until the
  // next call); the caller must then read or Skip the member's value. Returns
  // false, consuming the closing brace, when there is no further member.
  // `first` is the caller's state: true before the first call.
  void BeginObject();
  bool NextMember(bool* first, std::string_view* name);

  // Arrays, likewise: true when an element follows, which the caller must
  // read or Skip.
  void BeginArray();
  bool NextElement(bool* first);

  // Checks and passes over the next value of any kind and depth (without
  // recursion).
  void Skip();

  // Checks what follows the top-level value: whitespace to the end of the
  // text or to a NUL byte.
  void Finish();

 private:
  void Fail();
  void SkipWhitespace();
  // `c` must come next; consumes it.
  void Expect(char c);
  void ScanLiteral(std::string_view word);
  // Consumes a string; decodes it only if `decode`.
  std::string_view ScanString(bool decode);
  bool ScanEscape(bool decode);
  Number ScanNumber();

  const char* p_;
  const char* end_;
  bool failed_ = false;
  std::string scratch_;       // decoded strings that had escapes; number text
  std::vector<char> nesting_;  // Skip's open containers
};

// The JSON type name of a kind, as base::JsonTypeName writes it.
std::string_view KindName(JsonCursor::Kind kind);

}  // namespace trel::sync

#endif  // TREL_SYNC_JSON_CURSOR_H_
