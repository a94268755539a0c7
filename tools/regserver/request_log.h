// The request log: one line per request served, on standard output and
// appended to a file, each line prefixed with the local date and time:
//
//   2024/03/19 01:13:06 PUT /1.0/ssh/hosts/<id>?hostname=h 204 client="CN=<id>"
//
// Fields: method, request target (path with query, as sent), status, and the
// subject of the client certificate in RFC 2253 form (quoted; "" when the
// client sent none). Thread-safe.
#ifndef TREL_TOOLS_REGSERVER_REQUEST_LOG_H_
#define TREL_TOOLS_REGSERVER_REQUEST_LOG_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace trel::regserver {

// The line without the date prefix.
std::string FormatRequestLine(std::string_view method, std::string_view target, int status,
                              std::string_view client_subject);

class RequestLog {
 public:
  // Opens `path` for appending (created 0644). `stdout_fd` < 0 disables the
  // copy on standard output.
  static base::Result<std::unique_ptr<RequestLog>> Open(const std::string& path, int stdout_fd = 1);

  void Write(std::string_view method, std::string_view target, int status,
             std::string_view client_subject);

 private:
  RequestLog(base::UniqueFd file, int stdout_fd);

  base::UniqueFd file_;
  base::Logger file_log_;
  std::unique_ptr<base::Logger> stdout_log_;
};

}  // namespace trel::regserver

#endif  // TREL_TOOLS_REGSERVER_REQUEST_LOG_H_
