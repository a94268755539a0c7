/*
 * Turns a session report into one line of JSON and back, and cuts file content into such lines.
 * FormatRecord writes what ParseRecord reads; the parser checks each field again, since a line in
 * the file may hold anything. A drain walks its content with NextLine and hands each line to
 * TryParseRecord. The functions share no state, but the lines they return are views, valid while
 * the caller's buffer lives.
 */
#include "spool/record.h"

#include <charconv>

#include <fmt/format.h>

#include "base/time_text.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/url.h"

namespace trel::spool {

namespace {

base::Error Invalid(std::string reason) {
  return base::Error::Wrap("invalid spool record", base::Error(std::move(reason)));
}

// An HTTP method is a token (RFC 9110 section 5.6.2).
bool IsToken(std::string_view s) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    kSpecials.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A request target as it goes on the request line: no blank, no control
// character.
bool IsTarget(std::string_view s) {
  if (s.empty() || s.front() != '/') return false;
  // Unsigned, so that UTF-8 bytes pass: 0xc3 is 195 here, but would be -61 as a signed char and
  // count as a control character.
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// A JSON string literal escaping only what JSON requires, so that the file
// reads plainly ("&" in a query stays "&").
void AppendString(std::string* out, std::string_view s) {
  *out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      *out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      *out += c;
    }
  }
  *out += '"';
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
  return base::FormatTime(t, base::TimeLayout::kRfc3339Fraction);
}

base::Result<std::chrono::system_clock::time_point> ParseTime(std::string_view text) {
  auto t = base::ParseRfc3339(text, /*fraction=*/true);
  if (!t) return base::Error(fmt::format("invalid time {}", base::Quote(text)));
  return *t;
}

std::string FormatRecord(const Record& record) {
  std::string line = "{\"method\":";
  AppendString(&line, record.method);
  line += ",\"path\":";
  AppendString(&line, record.path);
  line += ",\"first\":";
  AppendString(&line, FormatTime(record.first));
  // The newline marks the record as whole: a line without it counts as torn, and NextLine does not
  // return it.
  line += "}\n";
  return line;
}

base::Result<Record> ParseRecord(std::string_view line) {
  base::Result<base::Json> doc = base::ParseJson(line);
  if (!doc.ok()) return base::Error::Wrap("invalid spool record", doc.error());
  if (!doc->is_object()) return Invalid("not an object");

  // Null both for an absent key and for a value that is not a string, so {"method":5} is reported
  // as "missing method". The pointer leads into `doc`, hence the copies into `record`. Other keys
  // are ignored.
  auto text = [&doc](const char* key) -> const std::string* {
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  Record record;
  const std::string* method = text("method");
  if (method == nullptr) return Invalid("missing method");
  if (!IsToken(*method)) return Invalid(fmt::format("invalid method {}", base::Quote(*method)));
  record.method = *method;
  const std::string* path = text("path");
  if (path == nullptr) return Invalid("missing path");
  // ClientSender parses this path again when sending, and relies on its having been checked here.
  if (!IsTarget(*path) || !base::Url::Parse(*path).ok())
    return Invalid(fmt::format("invalid path {}", base::Quote(*path)));
  record.path = *path;
  const std::string* first = text("first");
  if (first == nullptr) return Invalid("missing first");
  auto t = ParseTime(*first);
  if (!t.ok()) return base::Error::Wrap("invalid spool record", t.error());
  record.first = *t;
  return record;
}

// Without `reason`, bad syntax ends at accept(), while valid JSON with wrong fields still goes
// through ParseRecord. `*reason` is left alone on success.
std::optional<Record> TryParseRecord(std::string_view line, std::string* reason) {
  // accept() checks the syntax without building the parser's error, which
  // costs far more than the check itself.
  if (reason == nullptr && !base::Json::accept(line)) return std::nullopt;
  base::Result<Record> record = ParseRecord(line);
  if (record.ok()) return *std::move(record);
  if (reason != nullptr) *reason = record.error().Text();
  return std::nullopt;
}

// "a\n\nb\nc" gives the lines a and b, with torn set for the unfinished c. Empty data gives no
// lines and is not torn.
Lines SplitLines(std::string_view data) {
  Lines out;
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      out.torn = true;
      break;
    }
    if (nl > 0) out.complete.push_back(data.substr(0, nl));
    data.remove_prefix(nl + 1);
  }
  return out;
}

// Moves `*data` past each line it takes, skipping blank ones. On "a\n\nb\nc" it returns a, then b,
// then false with "c" still in `*data`; that is how Remove leaves a torn tail out of the rewrite.
bool NextLine(std::string_view* data, std::string_view* line) {
  for (;;) {
    const size_t nl = data->find('\n');
    if (nl == std::string_view::npos) return false;
    *line = data->substr(0, nl);
    data->remove_prefix(nl + 1);
    if (nl > 0) return true;
  }
}

}  // namespace trel::spool
