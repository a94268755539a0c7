// The measurement log: one line per request answered, for counting load at
// the server (requests and bytes per time slice), appended to a file:
//
//   1702862400123 GET /1.0/ssh/hosts/<id>/users 200 412345
//
// Fields: the time the answer was settled in milliseconds since the Unix
// epoch, the method, the path without its query, the status, and the bytes
// of the answer's body (0 for a 304 or an empty answer). Headers and TLS
// framing are not counted. Thread-safe: each line is one append.
#ifndef TREL_TOOLS_REGSERVER_REQUEST_STATS_H_
#define TREL_TOOLS_REGSERVER_REQUEST_STATS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace trel::regserver {

// The line with its final newline.
std::string FormatStatsLine(std::chrono::system_clock::time_point at, std::string_view method,
                            std::string_view path, int status, uint64_t body_bytes);

class RequestStats {
 public:
  // Opens `path` for appending (created 0644). Error: the open's, naming
  // the path.
  static base::Result<std::unique_ptr<RequestStats>> Open(const std::string& path);

  // Appends one line stamped with the current time. A failed write is
  // dropped: measuring never fails a request.
  void Write(std::string_view method, std::string_view path, int status, uint64_t body_bytes);

 private:
  explicit RequestStats(base::UniqueFd file) : file_(std::move(file)) {}

  base::UniqueFd file_;
};

}  // namespace trel::regserver

#endif  // TREL_TOOLS_REGSERVER_REQUEST_STATS_H_
