#include "userlist/posix_users.h"

#include <cstring>
#include <optional>
#include <utility>

#include "base/json.h"
#include "userlist/decoder.h"
#include "userlist/json_scalars.h"
#include "userlist/user_list_windows.h"

namespace trel::userlist {

namespace {

namespace od = simdjson::ondemand;
using base::Status;
using decoding::Decoder;
using decoding::IsWhitespace;
using decoding::Kind;
using decoding::KindName;
using decoding::kUserTextSizeGuess;

// The failure for a body with bad syntax, in the document parser's words.
base::Error SyntaxError(std::string_view body) {
  Status syntax = base::CheckJsonSyntax(body);
  return syntax.ok() ? base::Error("invalid JSON") : syntax.error();
}

// Bodies up to this size are read whole; larger ones in windows of
// kWindowBytes: large enough that starting a window costs little next to
// reading it, small enough that the parser's index of it (4 bytes a token)
// stays far below the size of a large body. Cutting a body into windows
// costs a pass over its text, which only pays off for large ones.
constexpr size_t kWholeBodyLimit = size_t{2} << 20;
constexpr size_t kWindowBytes = size_t{1} << 20;

// Two bytes of the body overwritten while a window is read, and put back.
class Overwrite {
 public:
  Overwrite(char* first, char first_value, char* second, char second_value)
      : first_(first), second_(second), first_was_(*first), second_was_(*second) {
    *first_ = first_value;
    *second_ = second_value;
  }
  ~Overwrite() {
    *first_ = first_was_;
    *second_ = second_was_;
  }
  Overwrite(const Overwrite&) = delete;
  Overwrite& operator=(const Overwrite&) = delete;

 private:
  char* const first_;
  char* const second_;
  const char first_was_;
  const char second_was_;
};

// Reads `text` (inside `body`, whose buffer is `data`) window by window
// when it has the usual shape (user_list_windows.h), each window parsed as
// an array of its own by one parser; the body is as it was afterwards.
// nullopt when the text has another shape, and the whole-document reading
// must do.
std::optional<base::Result<PosixUsers>> DecodeInWindows(char* data, std::string_view body,
                                                        std::string_view text,
                                                        size_t window_bytes) {
  std::optional<std::vector<ListWindow>> windows = CutUserList(text, window_bytes);
  if (!windows) return std::nullopt;
  char* const text_data = data + (text.data() - body.data());
  // The parser may read this far: the body's padding.
  const char* const readable_end = data + body.size() + simdjson::SIMDJSON_PADDING;

  Decoder decoder(text);
  PosixUsers out;
  out.posix_users.reserve(text.size() / kUserTextSizeGuess);
  Status status;
  size_t index = 0;
  od::parser parser;
  bool syntax_failed = false;
  for (const ListWindow& window : *windows) {
    char* const open = text_data + window.begin - 1;
    char* const close = text_data + window.end;
    Overwrite brackets(open, '[', close, ']');
    od::document doc;
    const auto size = static_cast<size_t>(close + 1 - open);
    const auto readable = static_cast<size_t>(readable_end - open);
    if (parser.iterate(open, size, readable).get(doc) != simdjson::SUCCESS) {
      syntax_failed = true;
      break;
    }
    decoder.ReadUserWindow(doc, &out.posix_users, &index, &status);
    if (decoder.failed()) {
      syntax_failed = true;
      break;
    }
  }
  // Bad syntax outranks every other failure, wherever it is.
  if (syntax_failed) {
    Status syntax = base::CheckJsonSyntax(body);
    // On valid JSON the windows are exact and parse; should they not, the
    // whole-document reading decides.
    if (syntax.ok()) return std::nullopt;
    return base::Result<PosixUsers>(syntax.error());
  }
  if (!status.ok()) return base::Result<PosixUsers>(status.error());
  return base::Result<PosixUsers>(std::move(out));
}

// Decodes the `size` bytes at `data`, which are followed by at least
// SIMDJSON_PADDING readable bytes, in windows of `window_bytes` (0: whole).
// They may be overwritten meanwhile, and are as they were when it returns.
base::Result<PosixUsers> DecodePadded(char* data, size_t size, size_t window_bytes) {
  const std::string_view body(data, size);
  std::string_view text = body;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // The document parser stops at a NUL byte after the value.
  if (const void* nul = std::memchr(text.data(), '\0', text.size()); nul != nullptr) {
    text = text.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - text.data()));
  }
  size_t start = 0;
  while (start < text.size() && IsWhitespace(text[start])) ++start;
  if (start == text.size() || text[start] != '{') {
    // Not an object: at best a null, which reads as no users. Rare and
    // small, so the document parser checks it.
    TREL_RETURN_IF_ERROR(base::CheckJsonSyntax(body));
    if (text[start] == 'n') return PosixUsers{};
    Kind kind = Kind::kNumber;
    switch (text[start]) {
      case '[': kind = Kind::kArray; break;
      case '"': kind = Kind::kString; break;
      case 't':
      case 'f': kind = Kind::kBool; break;
      default: break;
    }
    return base::TypeErrorOf(KindName(kind), "PosixUsers", "object");
  }

  if (window_bytes > 0) {
    if (auto windowed = DecodeInWindows(data, body, text, window_bytes)) {
      return *std::move(windowed);
    }
  }

  od::parser parser;
  od::document doc;
  if (parser.iterate(text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING).get(doc) !=
      simdjson::SUCCESS) {
    return SyntaxError(body);
  }
  Decoder decoder(text);
  PosixUsers out;
  Status status = decoder.ReadBody(doc, &out);
  // Bad syntax outranks every other failure, wherever it is.
  if (decoder.failed()) return SyntaxError(body);
  if (!status.ok()) return status.error();
  return out;
}

// The window size DecodePosixUsers uses for a body of `size` bytes.
size_t WindowBytesFor(size_t size) { return size > kWholeBodyLimit ? kWindowBytes : 0; }

}  // namespace

base::Result<PosixUsers> DecodePosixUsers(std::string_view body) {
  return DecodePosixUsersInWindows(body, WindowBytesFor(body.size()));
}

base::Result<PosixUsers> DecodePosixUsersInWindows(std::string_view body, size_t window_bytes) {
  simdjson::padded_string padded(body);
  return DecodePadded(padded.data(), padded.size(), window_bytes);
}

base::Result<PosixUsers> DecodePosixUsersInPlace(std::string* body) {
  const size_t size = body->size();
  // Zeroes the spare bytes, growing the buffer if need be; the parser reads
  // them but their value does not count.
  body->resize(size + kBodyPadding);
  body->resize(size);
  return DecodePadded(body->data(), size, WindowBytesFor(size));
}

}  // namespace trel::userlist
