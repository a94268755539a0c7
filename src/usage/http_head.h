// Reading the head of an HTTP/1.1 request (request line and header fields)
// for the help web server, within bounds a client cannot stretch: the head's
// size and its number of fields are limited, and finding its end costs time
// in proportion to the bytes received, however they are split.
#ifndef TREL_USAGE_HTTP_HEAD_H_
#define TREL_USAGE_HTTP_HEAD_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace trel::usage {

struct HeadLimits {
  size_t max_bytes = 32 * 1024;  // request line, fields and line ends
  size_t max_fields = 100;
};

// Finds the end of a request head in a buffer that grows between calls,
// resuming where the last call stopped. Lines end with LF, a CR before it
// being part of the line end; empty lines before the request line are
// skipped. Not thread-safe.
class HeadScanner {
 public:
  enum class State {
    kIncomplete,  // no empty line yet, and within the limits
    kComplete,    // head_size() is set
    kTooLarge,    // over max_bytes or max_fields before the empty line
  };

  explicit HeadScanner(HeadLimits limits = {}) : limits_(limits) {}

  // `buffer` holds the request's bytes from the start; each call must pass
  // what the previous one passed, possibly with more bytes after it.
  State Scan(std::string_view buffer);
  // The bytes of the head, its empty line included (leading empty lines too).
  size_t head_size() const { return head_size_; }
  // Starts over for the next request, once the caller dropped the last
  // head_size() bytes from the front of its buffer.
  void Reset() { *this = HeadScanner(limits_); }

 private:
  HeadLimits limits_;
  size_t next_ = 0;        // first byte not looked at
  size_t line_start_ = 0;  // start of the line being read
  size_t lines_ = 0;       // non-empty lines seen: the request line and fields
  size_t head_size_ = 0;
};

struct RequestHead {
  std::string method;
  std::string target;   // the request target as sent
  std::string version;  // "HTTP/1.1", or any "HTTP/D.D"
  // HTTP/1.1 without "Connection: close", or HTTP/1.0 with
  // "Connection: keep-alive"; false for other versions.
  bool keep_alive = false;
  bool has_body = false;  // a Content-Length other than 0, or a Transfer-Encoding
};

// Parses a head that HeadScanner found complete: "METHOD SP TARGET SP
// HTTP/D.D" and "Name: value" fields. Errors: "malformed request line",
// "malformed header field" (a folded line among them).
base::Result<RequestHead> ParseRequestHead(std::string_view head);

}  // namespace trel::usage

#endif  // TREL_USAGE_HTTP_HEAD_H_
