/*
 * Builds one text line per request and prints it to an append-only file and, if wanted, to a
 * second descriptor. Open obtains the file before it constructs the object, so a log exists only
 * with a valid descriptor, and Write formats once so both outputs get the same text.
 */
#include "regserver/request_log.h"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/quote.h"

namespace trel::regserver {

std::string FormatRequestLine(std::string_view method, std::string_view target, int status,
                              std::string_view client_subject) {
  return fmt::format("{} {} {} client={}", method, target, status, base::Quote(client_subject));
}

base::Result<std::unique_ptr<RequestLog>> RequestLog::Open(const std::string& path, int stdout_fd) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return base::Error::Path("open", path, errno);
  return std::unique_ptr<RequestLog>(new RequestLog(std::move(fd), stdout_fd));
}

// `file_log_` is built from the descriptor that `file_` owns, so `file_` must stay declared first
// in the class.
RequestLog::RequestLog(base::UniqueFd file, int stdout_fd)
    : file_(std::move(file)), file_log_(file_.get()) {
  if (stdout_fd >= 0) stdout_log_ = std::make_unique<base::Logger>(stdout_fd);
}

void RequestLog::Write(std::string_view method, std::string_view target, int status,
                       std::string_view client_subject) {
  const std::string line = FormatRequestLine(method, target, status, client_subject);
  if (stdout_log_) stdout_log_->Print(line);
  file_log_.Print(line);
}

}  // namespace trel::regserver
