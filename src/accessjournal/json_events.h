// A strict JSON reader of a descriptor that calls a handler for each value
// as it streams by, read in pieces of a fixed size: no document, no string
// allocated per value, a few kilobytes whatever the text's size. It accepts
// only JSON texts nlohmann's parser accepts (RFC 8259, strings in valid
// UTF-8, numbers within a double, nesting unbounded), and all of them but a
// few it leaves to the parser (a byte order mark, a number below a double's
// smallest); it says nothing of why a text is invalid: a caller that must
// word the error reads the text again with that parser.
#ifndef TREL_ACCESSJOURNAL_JSON_EVENTS_H_
#define TREL_ACCESSJOURNAL_JSON_EVENTS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace trel::accessjournal {

// What a JSON text holds, in order. A call returning false stops the
// reading. String views are valid only during the call.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual bool Null() = 0;
  virtual bool Boolean(bool v) = 0;
  // A number as an unsigned integer: its value when it is a non-negative
  // integer (or "-0") without fraction or exponent that fits 64 bits,
  // otherwise UINT64_MAX.
  virtual bool Number(uint64_t v) = 0;
  // A string value, unescaped.
  virtual bool String(std::string_view v) = 0;
  // An object member's name, unescaped; its value follows.
  virtual bool Key(std::string_view k) = 0;
  virtual bool StartObject() = 0;
  virtual bool EndObject() = 0;
  virtual bool StartArray() = 0;
  virtual bool EndArray() = 0;
};

struct JsonScan {
  enum class Outcome {
    kDone,       // a valid text, every event handed over
    kStopped,    // a handler's call returned false
    kInvalid,    // not a JSON text this reader accepts
    kReadError,  // read() failed: `error` holds its errno
  };
  Outcome outcome = Outcome::kDone;
  int error = 0;
};

// Reads `fd` from its current offset to its end with read() calls of
// `piece_bytes` (at least 1), calling `events` for each value. Events
// already handed over before an invalid byte are not taken back.
JsonScan ScanJson(int fd, size_t piece_bytes, JsonEvents& events);

}  // namespace trel::accessjournal

#endif  // TREL_ACCESSJOURNAL_JSON_EVENTS_H_
