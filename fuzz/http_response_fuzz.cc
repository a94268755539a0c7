// HTTP/1.1 answers as the client reads them off a connection: any bytes,
// delivered in reads of any size, give answers whose bodies respect the
// limit and keep their spare capacity, or an error; never a crash, a hang or
// an allocation beyond the limits. The streamed reader (ReadBodyTo) reads
// the same stream alongside and must agree with the whole one (ReadBody):
// the same body, the same error text, the same verdict on reuse, and never a
// piece past the limit or over 64 KiB.
//
// The first byte chooses how the bytes arrive: bits 0-3 the read size
// (1 to 16 bytes, or all at once for 0), bit 4 a HEAD request, bits 5-7 the
// body limit (largest value included: it means no limit). The rest is the
// stream; answers are read one after another while the connection stays
// reusable, as the client would.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "http/byte_source.h"
#include "http/client.h"
#include "http/response.h"

namespace {

using trel::http::Clock;

class BytesSource final : public trel::http::ByteSource {
 public:
  BytesSource(const uint8_t* data, size_t size, size_t piece)
      : data_(data), size_(size), piece_(piece) {}

  trel::base::Result<size_t> Read(char* out, size_t size, Clock::time_point) override {
    if (size == 0) std::abort();  // the reader never asks for nothing
    const size_t n = std::min({size, piece_, size_ - pos_});
    std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* const data_;
  const size_t size_;
  const size_t piece_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const size_t piece = (mode & 0x0f) == 0 ? size : (mode & 0x0f);
  const bool head_request = (mode & 0x10) != 0;
  constexpr size_t kLimits[] = {0,
                                16,
                                4096,
                                trel::http::kDefaultBodyLimit,
                                1,
                                64 * 1024,
                                std::numeric_limits<size_t>::max() - 1,
                                std::numeric_limits<size_t>::max()};
  const size_t limit = kLimits[(mode >> 5) & 7];

  // Two copies of the stream, one for each reader.
  BytesSource source(data + 1, size - 1, piece);
  BytesSource streamed_source(data + 1, size - 1, piece);
  for (;;) {
    trel::http::ResponseReader reader(source, Clock::time_point::max());
    trel::http::ResponseReader streamed_reader(streamed_source, Clock::time_point::max());
    auto head = reader.ReadHead();
    auto streamed_head = streamed_reader.ReadHead();
    if (head.ok() != streamed_head.ok()) std::abort();
    if (!head.ok()) return 0;
    if (head->status < 100 || head->status > 999) std::abort();
    if (head->chunked && head->content_length) std::abort();  // refused by the reader
    auto body = reader.ReadBody(*head, head_request, limit);

    std::string streamed;
    bool bad_piece = false;
    trel::base::Status status =
        streamed_reader.ReadBodyTo(*streamed_head, head_request, limit, [&](std::string_view p) {
          if (p.empty() || p.size() > 64 * 1024) bad_piece = true;
          streamed.append(p);
          return trel::base::Status::Ok();
        });
    if (bad_piece || streamed.size() > limit) std::abort();
    if (body.ok() != status.ok()) std::abort();
    if (!body.ok()) {
      if (body.error().Text() != status.error().Text()) std::abort();
      return 0;
    }
    if (body->size() > limit) std::abort();
    if (body->capacity() < body->size() + trel::http::kBodySpare) std::abort();
    if (*body != streamed) std::abort();
    if (reader.reusable() != streamed_reader.reusable()) std::abort();
    if (!reader.reusable()) return 0;
  }
}
