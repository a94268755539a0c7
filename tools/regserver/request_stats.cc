/*
 * Appends one measurement line per call to a file. Open yields an object only once the descriptor
 * is valid, and Write stamps the time, formats the complete line and passes it to the kernel
 * directly, with no user-space buffer to flush or lock.
 */
#include "regserver/request_stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace trel::regserver {

std::string FormatStatsLine(std::chrono::system_clock::time_point at, std::string_view method,
                            std::string_view path, int status, uint64_t body_bytes) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return fmt::format("{} {} {} {} {}\n", ms, method, path, status, body_bytes);
}

base::Result<std::unique_ptr<RequestStats>> RequestStats::Open(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return base::Error::Path("open", path, errno);
  return std::unique_ptr<RequestStats>(new RequestStats(std::move(fd)));
}

void RequestStats::Write(std::string_view method, std::string_view path, int status,
                         uint64_t body_bytes) {
  // One write() of the whole line on an O_APPEND descriptor: lines from
  // concurrent requests never interleave.
  const std::string line =
      FormatStatsLine(std::chrono::system_clock::now(), method, path, status, body_bytes);
  ssize_t n;
  do {
    // A write that fails with EINTR has put nothing in the file, so trying again cannot duplicate
    // the line; other errors end the loop.
    n = ::write(file_.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace trel::regserver
