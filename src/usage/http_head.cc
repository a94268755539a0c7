/*
 * Reads a request head in two stages. HeadScanner searches a growing buffer for the empty line
 * that ends the head and remembers its position between calls; when it reports kComplete, the
 * caller hands the first head_size() bytes to ParseRequestHead, which splits them into lines and
 * checks each. Both stages treat line ends and leading empty lines alike, so they agree on where a
 * head ends. The size and field limits are enforced in the scanner alone.
 */
#include "usage/http_head.h"

#include <vector>

#include "base/ascii.h"

namespace trel::usage {

namespace {

// HTTP's optional white space around a field value.
std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A token of RFC 9110: method names and field names.
bool IsToken(std::string_view s) {
  // Neither space nor colon is in the set, so a field written "Name : x" is refused as malformed,
  // and so is one with an empty name.
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kSymbols.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool IsTarget(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test for control
    // characters; as unsigned values they pass.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  return true;
}

// The head's lines without their line ends, leading empty lines skipped, up
// to the empty line that ends it.
std::vector<std::string_view> Lines(std::string_view head) {
  // The views point into `head`, which must outlive them.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < head.size()) {
    size_t lf = head.find('\n', start);
    if (lf == std::string_view::npos) lf = head.size();
    std::string_view line = head.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = lf + 1;
    if (line.empty()) {
      if (lines.empty()) continue;
      break;
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

HeadScanner::State HeadScanner::Scan(std::string_view buffer) {
  while (next_ < buffer.size()) {
    const size_t lf = buffer.find('\n', next_);
    if (lf == std::string_view::npos) {
      // Only next_ moves; line_start_ stays at the unfinished line. After "GET / HT" next_ is 8
      // and line_start_ 0, so when "TP/1.1\r\n" follows, the search covers just the new bytes,
      // finds the LF at 15 and still sees the whole line.
      next_ = buffer.size();
      break;
    }
    std::string_view line = buffer.substr(line_start_, lf - line_start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    next_ = line_start_ = lf + 1;
    if (!line.empty()) {
      // The extra one is the request line: with max_fields at 100, 101 lines are accepted and the
      // 102nd is too many.
      if (++lines_ > limits_.max_fields + 1) return State::kTooLarge;
    } else if (lines_ > 0) {
      // Measures the head alone, since the buffer may hold further requests behind it. Skipped
      // leading empty lines count towards the bytes but not towards lines_.
      if (lf + 1 > limits_.max_bytes) return State::kTooLarge;
      head_size_ = lf + 1;
      return State::kComplete;
    }
  }
  return buffer.size() > limits_.max_bytes ? State::kTooLarge : State::kIncomplete;
}

base::Result<RequestHead> ParseRequestHead(std::string_view head) {
  const std::vector<std::string_view> lines = Lines(head);
  if (lines.empty()) return base::Error("malformed request line");

  // method SP request-target SP HTTP-version
  const std::string_view request_line = lines[0];
  const size_t first = request_line.find(' ');
  // A missing first space is passed on as npos, so one test covers both. A surplus space ends up
  // in the version: "GET /a b HTTP/1.1" gives "b HTTP/1.1", which fails the length check of 8.
  const size_t second = first == std::string_view::npos ? first : request_line.find(' ', first + 1);
  if (second == std::string_view::npos) return base::Error("malformed request line");
  RequestHead out;
  out.method = std::string(request_line.substr(0, first));
  out.target = std::string(request_line.substr(first + 1, second - first - 1));
  out.version = std::string(request_line.substr(second + 1));
  const std::string_view version = out.version;
  const bool numbered = version.size() == 8 && version.substr(0, 5) == "HTTP/" &&
                        version[5] >= '0' && version[5] <= '9' && version[6] == '.' &&
                        version[7] >= '0' && version[7] <= '9';
  if (!IsToken(out.method) || !IsTarget(out.target) || !numbered) {
    return base::Error("malformed request line");
  }

  bool close = false;
  bool keep_alive = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t colon = line.find(':');
    // A line that starts with white space continues the last field (an
    // obsolete folding), which a server may refuse.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return base::Error("malformed header field");
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimOws(line.substr(colon + 1));
    if (base::EqualFold(name, "Connection")) {
      // The value is a comma-separated list, and repeated Connection fields add up. If both
      // options occur, "close" wins in the final expression.
      for (size_t start = 0; start <= value.size();) {
        size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        const std::string_view option = TrimOws(value.substr(start, comma - start));
        close = close || base::EqualFold(option, "close");
        keep_alive = keep_alive || base::EqualFold(option, "keep-alive");
        start = comma + 1;
      }
    } else if (base::EqualFold(name, "Content-Length")) {
      // Compared as text, so anything but exactly "0" counts as a body, "00" included, and a later
      // "0" does not undo it.
      out.has_body = out.has_body || value != "0";
    } else if (base::EqualFold(name, "Transfer-Encoding")) {
      out.has_body = true;
    }
  }
  out.keep_alive = !close && (version == "HTTP/1.1" || (version == "HTTP/1.0" && keep_alive));
  return out;
}

}  // namespace trel::usage
