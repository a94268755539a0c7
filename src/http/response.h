// Reading one HTTP/1.1 answer off a connection: the status line, the header
// fields the client acts on, and the body as its framing says (Content-Length,
// chunked, or up to the end of the stream).
//
// Framing follows RFC 9112 section 6 strictly, since a lenient reader is how
// one answer gets read as two: Transfer-Encoding together with
// Content-Length is refused; a list of transfer codings (over any number of
// lines) frames the body as chunked when chunked is its last coding and by
// the end of the stream otherwise (the connection then closes); chunked
// twice is refused; Content-Length values, repeated in one line or several,
// must all be the same number.
//
// Thread-safety: one reader per connection, used by one thread.
#ifndef TREL_HTTP_RESPONSE_H_
#define TREL_HTTP_RESPONSE_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/byte_source.h"

namespace trel::http {

// The spare capacity a response body keeps past its end, so that a parser
// reading a little beyond the text (simdjson's padding) can take the body
// where it is instead of copying it.
inline constexpr size_t kBodySpare = 64;

struct ResponseHead {
  int status = 0;
  std::optional<size_t> content_length;
  bool chunked = false;
  bool close = false;    // the server ends the connection after this answer
  std::string location;  // empty when none
  // The answer's validators, for conditional requests; empty when none.
  std::string etag;
  std::string last_modified;
};

// Takes a body piece by piece, in order; an error stops the reading and is
// returned as it is.
using BodySink = std::function<base::Status(std::string_view piece)>;

class ResponseReader {
 public:
  // Reads from `source` (a connection), which must outlive the reader,
  // until `deadline`.
  ResponseReader(ByteSource& source, Clock::time_point deadline)
      : source_(source), deadline_(deadline) {}

  // The head of the final answer (interim 1xx answers are skipped).
  // Errors: "malformed HTTP response", "malformed HTTP header" (also for
  // Content-Length values that differ), "malformed HTTP response: both
  // Transfer-Encoding and Content-Length", "malformed HTTP response: chunked
  // more than once", "HTTP header too large", "connection closed before the
  // answer", "connection closed in the middle of the answer", the source's
  // errors.
  base::Result<ResponseHead> ReadHead();

  // Reads the body `head` announces (none for HEAD, 1xx, 204 and 304).
  // More than `limit` bytes fail with "response body exceeds the limit of
  // <base::SizeText(limit)>" before more than `limit` bytes are kept. The body
  // has kBodySpare bytes of spare capacity. Other errors: "malformed chunk
  // size" (also for sizes of more than 60 bits), "HTTP chunk size line too
  // long", "malformed chunk", "HTTP header too large" (trailer fields),
  // "connection closed in the middle of the body", "connection closed in
  // the middle of the answer", the source's errors.
  base::Result<std::string> ReadBody(const ResponseHead& head, bool head_request, size_t limit);

  // As ReadBody, handing the body to `sink` in pieces of at most 64 KiB as
  // they arrive instead of keeping it: memory stays that of one read
  // whatever the body's size. The data of small chunks is gathered into
  // one piece while it is already buffered, so that a body sent in tiny
  // chunks costs the sink no more calls than one framed by its length; a
  // gathered piece goes to the sink before the reader waits for more bytes
  // and before any failure of the framing is returned (the sink's own
  // failure then outranks it, as it would have come first). The limit counts the bytes handed over;
  // none past it is. The sink's error is returned unchanged (the connection is then not reusable).
  base::Status ReadBodyTo(const ResponseHead& head, bool head_request, size_t limit,
                          const BodySink& sink);

  // Whether any byte of an answer arrived (a connection that closes before
  // may have gone stale while idle).
  bool got_bytes() const { return got_bytes_; }
  // Whether the connection can carry another request: the body was framed
  // and read to its end, and nothing more is pending in the buffer.
  bool reusable() const { return reusable_; }

 private:
  // Makes at least one more byte available in buf_ (kMore), or finds the
  // end of the stream.
  enum class Filled { kMore, kEndOfStream };
  base::Result<Filled> Fill();
  // A line without its end; longer than `max` fails with `too_long`.
  base::Result<std::string> ReadLine(size_t max, const char* too_long);
  // Appends exactly `n` bytes to *out.
  base::Status ReadExactly(size_t n, std::string* out);
  // Reads a chunked body: each chunk's `n` data bytes are taken by
  // `take_data(n)` (a base::Status), then the trailer. Both ReadBody and
  // ReadBodyTo frame chunks here; they differ only in where the data goes.
  template <typename TakeData>
  base::Status ReadChunked(size_t limit, TakeData take_data);
  // The trailer fields after the last chunk, up to the empty line.
  base::Status ReadTrailer();
  base::Status ReadToEnd(size_t limit, std::string* out);
  // Hands the gathered chunk data on (see ReadBodyTo); Ok when none.
  base::Status FlushGathered();
  // The streaming forms of ReadExactly and ReadToEnd.
  base::Status StreamExactly(size_t n, const BodySink& sink);
  base::Status StreamToEnd(size_t limit, const BodySink& sink);

  ByteSource& source_;
  const Clock::time_point deadline_;
  std::string buf_;  // bytes read; those not consumed yet start at pos_
  size_t pos_ = 0;
  std::string scratch_;  // where Fill reads to
  // While a chunked body streams: its sink, and the data of chunks not
  // handed to it yet (at most kReadSize bytes).
  const BodySink* gather_sink_ = nullptr;
  std::string gathered_;
  bool got_bytes_ = false;
  bool reusable_ = false;
};

}  // namespace trel::http

#endif  // TREL_HTTP_RESPONSE_H_
