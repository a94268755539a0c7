#include "accessjournal/journal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/file.h"
#include "base/unique_fd.h"

namespace trel::accessjournal {

base::Status AppendToJournal(const std::string& path, std::string_view text, size_t max_bytes) {
  if (text.empty()) return base::Status::Ok();
  base::UniqueFd fd(::open(
      path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0640));
  if (!fd) return base::Error::Path("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Error::Path("fstat", path, errno);
  const size_t size = static_cast<size_t>(st.st_size);
  if (size > max_bytes || text.size() > max_bytes - size) {
    return base::Error(
        fmt::format("access journal {} is full ({} of {} bytes); waiting for its rotation", path,
                    size, max_bytes));
  }
  TREL_RETURN_IF_ERROR(base::WriteAll(fd.get(), text, path));
  if (::fsync(fd.get()) != 0) return base::Error::Path("fsync", path, errno);
  return base::Status::Ok();
}

}  // namespace trel::accessjournal
