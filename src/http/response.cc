#include "http/response.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/size_text.h"

namespace trel::http {
namespace {

constexpr size_t kReadSize = 64 * 1024;
// The whole head of an answer, as a guard against endless headers.
constexpr size_t kMaxHead = 256 * 1024;
constexpr size_t kMaxChunkLine = 4 * 1024;
constexpr const char* kHeadTooLarge = "HTTP header too large";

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

// The framing header fields of one answer, gathered over all their lines
// (RFC 9112 section 6): repeated lines are one comma list.
class Framing {
 public:
  // Every Content-Length value, in one line or several, must be the same
  // number; false otherwise.
  bool AddContentLength(std::string_view value) {
    for (;;) {
      const size_t comma = value.find(',');
      size_t n = 0;
      if (!ParseDecimal(TrimOws(value.substr(0, comma)), &n) || (length_ && *length_ != n)) {
        return false;
      }
      length_ = n;
      if (comma == std::string_view::npos) return true;
      value.remove_prefix(comma + 1);
    }
  }

  void AddTransferEncoding(std::string_view value) {
    has_coding_ = true;
    for (;;) {
      const size_t comma = value.find(',');
      const std::string_view coding = TrimOws(value.substr(0, comma));
      // Empty list elements count for nothing (RFC 9110 section 5.6.1).
      if (!coding.empty()) {
        final_chunked_ = base::EqualFold(coding, "chunked");
        if (final_chunked_) ++chunked_count_;
      }
      if (comma == std::string_view::npos) return;
      value.remove_prefix(comma + 1);
    }
  }

  // Sets the framing of `head`. Both fields together are how responses get
  // smuggled past a proxy, so the answer is refused rather than guessed at.
  // Transfer codings that do not end in chunked frame the body by the end of
  // the stream.
  base::Status Apply(ResponseHead* head) const {
    if (has_coding_ && length_) {
      return Malformed("malformed HTTP response: both Transfer-Encoding and Content-Length");
    }
    if (chunked_count_ > 1) return Malformed("malformed HTTP response: chunked more than once");
    head->content_length = length_;
    head->chunked = final_chunked_;
    if (has_coding_ && !final_chunked_) head->close = true;
    return base::Status::Ok();
  }

 private:
  std::optional<size_t> length_;
  bool has_coding_ = false;
  bool final_chunked_ = false;
  int chunked_count_ = 0;
};

// The size of a chunk-size line (extensions after ";" ignored).
base::Result<size_t> ParseChunkSize(std::string_view line) {
  std::string_view size_text = TrimOws(line.substr(0, line.find(';')));
  if (size_text.empty()) return Malformed("malformed chunk size");
  while (size_text.size() > 1 && size_text.front() == '0') size_text.remove_prefix(1);
  // Fifteen hex digits stay well inside 64 bits; more overflow any limit.
  if (size_text.size() > 15) return Malformed("malformed chunk size");
  size_t size = 0;
  for (char c : size_text) {
    const int d = base::HexValue(c);
    if (d < 0) return Malformed("malformed chunk size");
    size = size * 16 + static_cast<size_t>(d);
  }
  return size;
}

base::Error TooLarge(size_t limit) {
  return base::Error("response body exceeds the limit of " + base::SizeText(limit));
}

}  // namespace

base::Result<ResponseReader::Filled> ResponseReader::Fill() {
  // Consumed bytes go, so the buffer holds at most a line or a read.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // A read lands in scratch_ rather than in a grown buf_: growing buf_
  // would clear kReadSize bytes for every read, however few bytes came.
  if (scratch_.empty()) scratch_.resize(kReadSize);
  // Before waiting, the sink gets what has come so far.
  TREL_RETURN_IF_ERROR(FlushGathered());
  auto n = source_.Read(scratch_.data(), scratch_.size(), deadline_);
  if (!n.ok()) return n.error();
  buf_.append(scratch_, 0, *n);
  if (*n > 0) got_bytes_ = true;
  return *n > 0 ? Filled::kMore : Filled::kEndOfStream;
}

base::Result<std::string> ResponseReader::ReadLine(size_t max, const char* too_long) {
  size_t scanned = 0;  // bytes after pos_ known to hold no line end
  for (;;) {
    const size_t eol = buf_.find('\n', pos_ + scanned);
    if (eol != std::string::npos) {
      if (eol - pos_ > max + 1) return Malformed(too_long);  // +1: room for the '\r'
      std::string line = buf_.substr(pos_, eol - pos_);
      pos_ = eol + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buf_.size() - pos_ > max) return Malformed(too_long);
    scanned = buf_.size() - pos_;
    auto more = Fill();
    if (!more.ok()) return more.error();
    if (*more == Filled::kEndOfStream)
      return Malformed(got_bytes_ ? "connection closed in the middle of the answer"
                                  : "connection closed before the answer");
  }
}

base::Result<ResponseHead> ResponseReader::ReadHead() {
  for (;;) {
    size_t budget = kMaxHead;
    auto status_line = ReadLine(budget, kHeadTooLarge);
    if (!status_line.ok()) return status_line.error();
    // "HTTP/1.1 200 OK"
    const std::string& s = *status_line;
    // A status has three digits, the first of them its class (1 to 5, and
    // room for more): 0xx is no status, and must not pass for one.
    if (s.size() < 12 || s.compare(0, 7, "HTTP/1.") != 0 || s[8] != ' ' || s[9] == '0' ||
        !std::all_of(s.begin() + 9, s.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) ||
        (s.size() > 12 && s[12] != ' ')) {
      return Malformed("malformed HTTP response");
    }
    ResponseHead head;
    head.status = std::stoi(s.substr(9, 3));
    const bool http10 = s[7] == '0';
    bool keep_alive = false;
    Framing framing;
    budget -= std::min(budget, s.size());
    for (;;) {
      auto line = ReadLine(budget, kHeadTooLarge);
      if (!line.ok()) return line.error();
      if (line->empty()) break;
      budget -= std::min(budget, line->size());
      if (budget == 0) return Malformed(kHeadTooLarge);
      const size_t colon = line->find(':');
      if (colon == std::string::npos || colon == 0) return Malformed("malformed HTTP header");
      const std::string_view name = std::string_view(*line).substr(0, colon);
      const std::string_view value = TrimOws(std::string_view(*line).substr(colon + 1));
      if (base::EqualFold(name, "content-length")) {
        if (!framing.AddContentLength(value)) return Malformed("malformed HTTP header");
      } else if (base::EqualFold(name, "transfer-encoding")) {
        framing.AddTransferEncoding(value);
      } else if (base::EqualFold(name, "connection")) {
        if (HasToken(value, "close")) head.close = true;
        if (HasToken(value, "keep-alive")) keep_alive = true;
      } else if (base::EqualFold(name, "location")) {
        head.location = std::string(value);
      } else if (base::EqualFold(name, "etag")) {
        head.etag = std::string(value);
      } else if (base::EqualFold(name, "last-modified")) {
        head.last_modified = std::string(value);
      }
    }
    TREL_RETURN_IF_ERROR(framing.Apply(&head));
    // HTTP/1.0 has no transfer codings: a chunked 1.0 answer is read as
    // such but its connection, framed by faulty rules, is not reused.
    if (http10 && (!keep_alive || head.chunked)) head.close = true;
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
    auto got = source_.Read(out->data() + start + have, n - have, deadline_);
    if (!got.ok()) return got.error();
    if (*got == 0) return base::Error("connection closed in the middle of the body");
    got_bytes_ = true;
    have += *got;
  }
  return base::Status::Ok();
}

template <typename TakeData>
base::Status ResponseReader::ReadChunked(size_t limit, TakeData take_data) {
  size_t total = 0;
  for (;;) {
    auto line = ReadLine(kMaxChunkLine, "HTTP chunk size line too long");
    if (!line.ok()) return line.error();
    auto size = ParseChunkSize(*line);
    if (!size.ok()) return size.error();
    if (*size == 0) break;
    if (*size > limit - total) return TooLarge(limit);
    TREL_RETURN_IF_ERROR(take_data(*size));
    total += *size;
    auto end = ReadLine(kMaxChunkLine, "malformed chunk");
    if (!end.ok()) return end.error();
    if (!end->empty()) return Malformed("malformed chunk");
  }
  return ReadTrailer();
}

base::Status ResponseReader::ReadTrailer() {
  // Trailer fields, up to the empty line.
  size_t budget = kMaxHead;
  for (;;) {
    auto line = ReadLine(budget, kHeadTooLarge);
    if (!line.ok()) return line.error();
    if (line->empty()) return base::Status::Ok();
    budget -= std::min(budget, line->size());
    if (budget == 0) return Malformed(kHeadTooLarge);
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
    auto got = source_.Read(out->data() + old, room, deadline_);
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
    TREL_RETURN_IF_ERROR(ReadChunked(limit, [&](size_t n) { return ReadExactly(n, &body); }));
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

namespace trel::http {

base::Status ResponseReader::FlushGathered() {
  if (gathered_.empty()) return base::Status::Ok();
  base::Status s = (*gather_sink_)(gathered_);
  gathered_.clear();
  return s;
}

base::Status ResponseReader::StreamExactly(size_t n, const BodySink& sink) {
  // Bytes already buffered go first, then reads straight into scratch_.
  const size_t buffered = std::min(n, buf_.size() - pos_);
  if (buffered > 0) {
    TREL_RETURN_IF_ERROR(sink(std::string_view(buf_).substr(pos_, buffered)));
    pos_ += buffered;
  }
  size_t have = buffered;
  if (scratch_.empty()) scratch_.resize(kReadSize);
  while (have < n) {
    const size_t want = std::min(n - have, scratch_.size());
    auto got = source_.Read(scratch_.data(), want, deadline_);
    if (!got.ok()) return got.error();
    if (*got == 0) return base::Error("connection closed in the middle of the body");
    got_bytes_ = true;
    have += *got;
    TREL_RETURN_IF_ERROR(sink(std::string_view(scratch_.data(), *got)));
  }
  return base::Status::Ok();
}

base::Status ResponseReader::StreamToEnd(size_t limit, const BodySink& sink) {
  size_t total = buf_.size() - pos_;
  if (total > limit) return TooLarge(limit);
  if (total > 0) TREL_RETURN_IF_ERROR(sink(std::string_view(buf_).substr(pos_)));
  pos_ = buf_.size();
  if (scratch_.empty()) scratch_.resize(kReadSize);
  for (;;) {
    // One byte past the limit shows the excess; `limit - total + 1` itself
    // would wrap to 0 for a limit of SIZE_MAX and read nothing.
    const size_t left = limit - total;
    const size_t room = left < scratch_.size() ? left + 1 : scratch_.size();
    auto got = source_.Read(scratch_.data(), room, deadline_);
    if (!got.ok()) return got.error();
    if (*got == 0) return base::Status::Ok();
    got_bytes_ = true;
    if (*got > limit - total) return TooLarge(limit);
    total += *got;
    TREL_RETURN_IF_ERROR(sink(std::string_view(scratch_.data(), *got)));
  }
}

base::Status ResponseReader::ReadBodyTo(const ResponseHead& head, bool head_request, size_t limit,
                                        const BodySink& sink) {
  reusable_ = false;
  if (head_request || head.status == 204 || head.status == 304 ||
      (head.status >= 100 && head.status < 200)) {
    // No body, whatever the header fields say.
  } else if (head.chunked) {
    // The data of each chunk that is already buffered joins the gathered
    // piece, which goes on when full, before a read (Fill) and at the end;
    // data still to come is read straight to the sink, as a body framed by
    // its length is.
    gather_sink_ = &sink;
    base::Status read = ReadChunked(limit, [&](size_t n) -> base::Status {
      const size_t buffered = std::min(n, buf_.size() - pos_);
      const std::string_view piece = std::string_view(buf_).substr(pos_, buffered);
      pos_ += buffered;
      if (gathered_.size() + piece.size() > kReadSize) TREL_RETURN_IF_ERROR(FlushGathered());
      if (piece.size() >= kReadSize) {
        TREL_RETURN_IF_ERROR(sink(piece));
      } else {
        gathered_.append(piece);
      }
      if (buffered == n) return base::Status::Ok();
      TREL_RETURN_IF_ERROR(FlushGathered());
      return StreamExactly(n - buffered, sink);
    });
    // Data that came before a failure reaches the sink before the failure
    // shows (a failed sink has been handed everything it got already).
    base::Status flushed = FlushGathered();
    gather_sink_ = nullptr;
    TREL_RETURN_IF_ERROR(flushed);
    TREL_RETURN_IF_ERROR(read);
  } else if (head.content_length) {
    if (*head.content_length > limit) return TooLarge(limit);
    TREL_RETURN_IF_ERROR(StreamExactly(*head.content_length, sink));
  } else {
    return StreamToEnd(limit, sink);  // the stream is spent
  }
  reusable_ = !head.close && pos_ == buf_.size();
  return base::Status::Ok();
}

}  // namespace trel::http
