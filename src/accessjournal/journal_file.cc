#include "accessjournal/journal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "base/file.h"
#include "base/unique_fd.h"

namespace trel::accessjournal {

namespace {

base::Error Refuse(const std::string& path, const std::string& why) {
  return base::Error(fmt::format("refusing access journal {}: {}", path, why));
}

// Opens the journal for appending without ever waiting: O_NONBLOCK makes a
// FIFO fail or open at once instead of waiting for a reader, and only a
// regular file of one link is taken, so that a link planted at the path
// cannot steer the lines into another file.
base::Result<base::UniqueFd> OpenJournal(const std::string& path) {
  // Read and write: the last byte is read to see whether a line was torn.
  base::UniqueFd fd(
      ::open(path.c_str(),
             O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0640));
  if (!fd) {
    if (errno == ELOOP) return Refuse(path, "it is a symbolic link");
    if (errno == ENXIO) return Refuse(path, "not a regular file");
    return base::Error::Path("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Error::Path("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) return Refuse(path, "not a regular file");
  if (st.st_nlink != 1) return Refuse(path, fmt::format("it has {} hard links", st.st_nlink));
  return fd;
}

}  // namespace

base::Status AppendToJournal(const std::string& path, std::string_view text, size_t max_bytes) {
  if (text.empty()) return base::Status::Ok();
  return AppendToJournalWith(
      path, [text](size_t) { return std::string(text); }, max_bytes);
}

base::Status AppendToJournalWith(const std::string& path,
                                 const std::function<std::string(size_t room)>& make,
                                 size_t max_bytes) {
  TREL_ASSIGN_OR_RETURN(base::UniqueFd fd, OpenJournal(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Error::Path("fstat", path, errno);
  const size_t size = static_cast<size_t>(st.st_size);
  // A line left without its newline (a write cut short by a crash) is
  // ended first, so that the new records start on lines of their own.
  std::string fresh;
  if (size > 0) {
    char last = '\n';
    const ssize_t got = ::pread(fd.get(), &last, 1, st.st_size - 1);
    if (got < 0) return base::Error::Path("read", path, errno);
    if (got == 1 && last != '\n') fresh = "\n";
  }
  const size_t used = size + fresh.size();
  const std::string text = make(used >= max_bytes ? 0 : max_bytes - used);
  if (text.empty()) return base::Status::Ok();
  if (used > max_bytes || text.size() > max_bytes - used) {
    return base::Error(
        fmt::format("access journal {} is full ({} of {} bytes); waiting for its rotation", path,
                    size, max_bytes));
  }
  for (std::string_view rest : {std::string_view(fresh), std::string_view(text)}) {
    base::Status written = base::WriteAll(fd.get(), rest, path);
    if (!written.ok()) {
      // Whole records or none: what this append wrote is cut away.
      if (::ftruncate(fd.get(), st.st_size) != 0) {
        return base::Error::Wrap(written.error().Text(),
                                 base::Error::Path("ftruncate", path, errno));
      }
      return written;
    }
  }
  if (::fsync(fd.get()) != 0) return base::Error::Path("fsync", path, errno);
  return base::Status::Ok();
}

}  // namespace trel::accessjournal
