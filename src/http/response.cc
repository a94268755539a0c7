#include "http/response.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/ascii.h"
#include "http/client.h"

namespace trel::http {
namespace {

constexpr size_t kReadSize = 64 * 1024;
// The whole head of an answer, as a guard against endless headers.
constexpr size_t kMaxHead = 256 * 1024;
constexpr size_t kMaxChunkLine = 4 * 1024;

base::Error Malformed(const char* what) { return base::Error(what); }

// Makes room in `body` for `size` bytes and the spare ones past them. A
// body growing chunk by chunk grows geometrically, as a string would.
void ReserveBody(size_t size, std::string* body) {
  const size_t need = size + kBodySpare;
  if (body->capacity() < need) body->reserve(std::max(need, 2 * body->capacity()));
}

// Strips HTTP's optional white space, which is spaces and tabs only.
std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ParseDecimal(std::string_view s, size_t* out) {
  if (s.empty() || s.size() > 19) return false;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  *out = v;
  return true;
}

// Whether the comma list `value` holds `token` (case-insensitive).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (base::EqualFold(TrimOws(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

base::Error TooLarge(size_t limit) {
  return base::Error("response body exceeds the limit of " + FormatSize(limit));
}

}  // namespace

std::string FormatSize(size_t bytes) {
  if (bytes != 0 && bytes % (size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes != 0 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

base::Result<bool> ResponseReader::Fill() {
  // Consumed bytes go, so the buffer holds at most a line or a read.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + kReadSize);
  auto n = conn_.Read(buf_.data() + old, kReadSize, deadline_);
  buf_.resize(old + (n.ok() ? *n : 0));
  if (!n.ok()) return n.error();
  if (*n > 0) got_bytes_ = true;
  return *n > 0;
}

base::Result<std::string> ResponseReader::ReadLine(size_t max) {
  size_t scanned = 0;  // bytes after pos_ known to hold no line end
  for (;;) {
    const size_t eol = buf_.find('\n', pos_ + scanned);
    if (eol != std::string::npos) {
      std::string line = buf_.substr(pos_, eol - pos_);
      pos_ = eol + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buf_.size() - pos_ > max) return Malformed("HTTP header too large");
    scanned = buf_.size() - pos_;
    auto more = Fill();
    if (!more.ok()) return more.error();
    if (!*more)
      return Malformed(got_bytes_ ? "connection closed in the middle of the answer"
                                  : "connection closed before the answer");
  }
}

base::Result<ResponseHead> ResponseReader::ReadHead() {
  for (;;) {
    size_t budget = kMaxHead;
    auto status_line = ReadLine(budget);
    if (!status_line.ok()) return status_line.error();
    // "HTTP/1.1 200 OK"
    const std::string& s = *status_line;
    if (s.size() < 12 || s.compare(0, 7, "HTTP/1.") != 0 || s[8] != ' ' ||
        !std::all_of(s.begin() + 9, s.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) ||
        (s.size() > 12 && s[12] != ' ')) {
      return Malformed("malformed HTTP response");
    }
    ResponseHead head;
    head.status = std::stoi(s.substr(9, 3));
    const bool http10 = s[7] == '0';
    bool keep_alive = false;
    budget -= std::min(budget, s.size());
    for (;;) {
      auto line = ReadLine(budget);
      if (!line.ok()) return line.error();
      if (line->empty()) break;
      budget -= std::min(budget, line->size());
      if (budget == 0) return Malformed("HTTP header too large");
      const size_t colon = line->find(':');
      if (colon == std::string::npos || colon == 0) return Malformed("malformed HTTP header");
      const std::string_view name = std::string_view(*line).substr(0, colon);
      const std::string_view value = TrimOws(std::string_view(*line).substr(colon + 1));
      if (base::EqualFold(name, "content-length")) {
        size_t n = 0;
        if (!ParseDecimal(value, &n) || (head.content_length && *head.content_length != n)) {
          return Malformed("malformed HTTP header");
        }
        head.content_length = n;
      } else if (base::EqualFold(name, "transfer-encoding")) {
        head.chunked = HasToken(value, "chunked");
        if (!head.chunked) head.close = true;  // framed by the end of the stream
      } else if (base::EqualFold(name, "connection")) {
        if (HasToken(value, "close")) head.close = true;
        if (HasToken(value, "keep-alive")) keep_alive = true;
      } else if (base::EqualFold(name, "location")) {
        head.location = std::string(value);
      }
    }
    if (http10 && !keep_alive) head.close = true;
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    if (head.status >= 100 && head.status < 200 && head.status != 101) continue;
    return head;
  }
}

base::Status ResponseReader::ReadExactly(size_t n, std::string* out) {
  const size_t start = out->size();
  ReserveBody(start + n, out);
  out->resize(start + n);
  size_t have = std::min(n, buf_.size() - pos_);
  std::memcpy(out->data() + start, buf_.data() + pos_, have);
  pos_ += have;
  // The rest goes straight into the body, without passing the buffer.
  while (have < n) {
    auto got = conn_.Read(out->data() + start + have, n - have, deadline_);
    if (!got.ok()) return got.error();
    if (*got == 0) return base::Error("connection closed in the middle of the body");
    got_bytes_ = true;
    have += *got;
  }
  return base::Status::Ok();
}

base::Status ResponseReader::ReadChunked(size_t limit, std::string* out) {
  for (;;) {
    auto line = ReadLine(kMaxChunkLine);
    if (!line.ok()) return line.error();
    std::string_view size_text = *line;
    size_text = TrimOws(size_text.substr(0, size_text.find(';')));
    if (size_text.empty() || size_text.size() > 15) return Malformed("malformed chunk size");
    size_t size = 0;
    for (char c : size_text) {
      const int d = base::HexValue(c);
      if (d < 0) return Malformed("malformed chunk size");
      size = size * 16 + static_cast<size_t>(d);
    }
    if (size == 0) break;
    if (size > limit - out->size()) return TooLarge(limit);
    TREL_RETURN_IF_ERROR(ReadExactly(size, out));
    auto end = ReadLine(kMaxChunkLine);
    if (!end.ok()) return end.error();
    if (!end->empty()) return Malformed("malformed chunk");
  }
  // Trailer fields, up to the empty line.
  size_t budget = kMaxHead;
  for (;;) {
    auto line = ReadLine(budget);
    if (!line.ok()) return line.error();
    if (line->empty()) return base::Status::Ok();
    budget -= std::min(budget, line->size());
    if (budget == 0) return Malformed("HTTP header too large");
  }
}

base::Status ResponseReader::ReadToEnd(size_t limit, std::string* out) {
  out->append(buf_, pos_, std::string::npos);
  pos_ = buf_.size();
  if (out->size() > limit) return TooLarge(limit);
  for (;;) {
    const size_t old = out->size();
    // One byte past the limit shows the excess.
    const size_t room = limit - old < kReadSize ? limit - old + 1 : kReadSize;
    ReserveBody(old + room, out);
    out->resize(old + room);
    auto got = conn_.Read(out->data() + old, room, deadline_);
    out->resize(old + (got.ok() ? *got : 0));
    if (!got.ok()) return got.error();
    if (*got == 0) return base::Status::Ok();
    got_bytes_ = true;
    if (out->size() > limit) return TooLarge(limit);
  }
}

base::Result<std::string> ResponseReader::ReadBody(const ResponseHead& head, bool head_request,
                                                   size_t limit) {
  std::string body;
  ReserveBody(0, &body);
  reusable_ = false;
  if (head_request || head.status == 204 || head.status == 304 ||
      (head.status >= 100 && head.status < 200)) {
    // No body, whatever the header fields say.
  } else if (head.chunked) {
    TREL_RETURN_IF_ERROR(ReadChunked(limit, &body));
  } else if (head.content_length) {
    if (*head.content_length > limit) return TooLarge(limit);
    TREL_RETURN_IF_ERROR(ReadExactly(*head.content_length, &body));
  } else {
    TREL_RETURN_IF_ERROR(ReadToEnd(limit, &body));
    return body;  // the stream is spent
  }
  reusable_ = !head.close && pos_ == buf_.size();
  return body;
}

}  // namespace trel::http
