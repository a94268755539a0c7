// Where the response reader takes its bytes from: a connection in the
// client, a buffer in tests and the fuzzer, so that the parser of network
// input can be driven without sockets.
//
// Thread-safety: as the implementation's.
#ifndef TREL_HTTP_BYTE_SOURCE_H_
#define TREL_HTTP_BYTE_SOURCE_H_

#include <chrono>
#include <cstddef>

#include "base/result.h"

namespace trel::http {

using Clock = std::chrono::steady_clock;

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads at most `size` (> 0) bytes; 0 at the end of the stream. A source
  // that can wait fails with "timed out" once `deadline` has passed, whether
  // or not bytes are waiting, so that a peer sending without end cannot
  // stretch the limit.
  virtual base::Result<size_t> Read(char* data, size_t size, Clock::time_point deadline) = 0;
};

}  // namespace trel::http

#endif  // TREL_HTTP_BYTE_SOURCE_H_
