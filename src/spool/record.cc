#include "spool/record.h"

#include <charconv>

#include <fmt/format.h>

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
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

bool Number(std::string_view text, int* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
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
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  const auto day = floor<days>(ns);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> hms(ns - day);
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (const auto frac = hms.subseconds().count(); frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    s += "." + digits;
  }
  return s + "Z";
}

base::Result<std::chrono::system_clock::time_point> ParseTime(std::string_view text) {
  using namespace std::chrono;
  auto invalid = [text] { return base::Error(fmt::format("invalid time {}", base::Quote(text))); };
  // YYYY-MM-DDTHH:MM:SS[.f{1,9}]Z
  if (text.size() < 20 || text.back() != 'Z' || text[4] != '-' || text[7] != '-' ||
      text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return invalid();
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!Number(text.substr(0, 4), &y) || !Number(text.substr(5, 2), &mo) ||
      !Number(text.substr(8, 2), &d) || !Number(text.substr(11, 2), &h) ||
      !Number(text.substr(14, 2), &mi) || !Number(text.substr(17, 2), &s)) {
    return invalid();
  }
  long long frac_ns = 0;
  std::string_view rest = text.substr(19, text.size() - 20);
  if (!rest.empty()) {
    if (rest.front() != '.' || rest.size() < 2 || rest.size() > 10) return invalid();
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return invalid();
    }
    int digits = 0;
    for (char c : rest.substr(1)) {
      frac_ns = frac_ns * 10 + (c - '0');
      ++digits;
    }
    for (; digits < 9; ++digits) frac_ns *= 10;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return invalid();
  const auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(frac_ns);
  return time_point_cast<system_clock::duration>(t);
}

std::string FormatRecord(const Record& record) {
  std::string line = "{\"method\":";
  AppendString(&line, record.method);
  line += ",\"path\":";
  AppendString(&line, record.path);
  line += ",\"first\":";
  AppendString(&line, FormatTime(record.first));
  line += "}\n";
  return line;
}

base::Result<Record> ParseRecord(std::string_view line) {
  base::Result<base::Json> doc = base::ParseJson(line);
  if (!doc.ok()) return base::Error::Wrap("invalid spool record", doc.error());
  if (!doc->is_object()) return Invalid("not an object");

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

}  // namespace trel::spool
