#include "spool/append.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/file.h"

namespace trel::spool {

namespace {

// No record line is shorter ({"method":"PUT","path":"/","first":"...Z"} is
// longer): below max_records times this the record bound cannot be reached,
// and the file need not be read to count its lines.
constexpr size_t kMinRecordBytes = 48;

base::Status WriteOnce(int fd, const std::string& data, const std::string& file) {
  for (;;) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::Path("write", file, errno);
    if (static_cast<size_t>(n) != data.size()) {
      return base::Error::Path("write", file, base::Error("short write"));
    }
    return base::Status::Ok();
  }
}

// Whether appending `extra` bytes takes the file past a limit.
base::Result<bool> WouldOverflow(int fd, const std::string& file, off_t size, size_t extra,
                                 const Limits& limits) {
  if (static_cast<size_t>(size) + extra > limits.max_bytes) return true;
  if (static_cast<size_t>(size) < limits.max_records * kMinRecordBytes) return false;
  TREL_ASSIGN_OR_RETURN(Content content, ReadContent(fd, file, ReadCap(limits)));
  const size_t lines = std::count(content.data.begin(), content.data.end(), '\n');
  return lines + 1 > limits.max_records;
}

// Rewrites the file with the newest records that fit within 90% of the
// limits, then `line`. Under the exclusive lock.
base::Result<size_t> TrimAndAppend(Dir& dir, const std::string& line, const Limits& limits,
                                   base::TempFiles* temps) {
  const std::string file = dir.FilePath();
  TREL_ASSIGN_OR_RETURN(base::UniqueFd fd, dir.OpenFile(Dir::Mode::kAppend));
  TREL_ASSIGN_OR_RETURN(Content content, ReadContent(fd.get(), file, ReadCap(limits)));
  const Lines lines = SplitLines(content.data);
  // Another append may have made room while this one waited for the lock.
  if (content.skipped == 0 && lines.complete.size() + 1 <= limits.max_records &&
      content.data.size() + line.size() + 1 <= limits.max_bytes) {
    TREL_RETURN_IF_ERROR(WriteOnce(fd.get(), lines.torn ? "\n" + line : line, file));
    return size_t{0};
  }

  const size_t max_records = std::max<size_t>(1, limits.max_records * 9 / 10) - 1;
  const size_t max_bytes = limits.max_bytes * 9 / 10;
  size_t keep_from = lines.complete.size();
  size_t bytes = line.size();
  while (keep_from > 0 && lines.complete.size() - keep_from < max_records) {
    const size_t next = lines.complete[keep_from - 1].size() + 1;
    if (bytes + next > max_bytes) break;
    bytes += next;
    --keep_from;
  }
  std::string data;
  data.reserve(bytes);
  for (size_t i = keep_from; i < lines.complete.size(); ++i) {
    data.append(lines.complete[i]);
    data += '\n';
  }
  data += line;
  TREL_RETURN_IF_ERROR(base::WriteFileAtomic(file, data, 0600, temps));
  // Lines cut off by the read cap count as dropped too, by a rough measure.
  return keep_from + content.skipped / std::max<size_t>(1, line.size());
}

}  // namespace

base::Result<Appended> Append(const std::string& dir_path, const Record& record,
                              const Limits& limits, std::chrono::milliseconds lock_wait,
                              base::TempFiles* temps) {
  std::string line = FormatRecord(record);
  if (line.size() > kMaxRecordBytes) {
    return base::Error(
        fmt::format("session report of {} bytes is longer than the {} bytes a spool record may "
                    "take",
                    line.size(), kMaxRecordBytes));
  }
  TREL_ASSIGN_OR_RETURN(Dir dir, Dir::Open(dir_path, /*create=*/true));
  TREL_RETURN_IF_ERROR(dir.Lock(/*exclusive=*/false, lock_wait));
  Appended out{.file = dir.FilePath()};
  {
    TREL_ASSIGN_OR_RETURN(base::UniqueFd fd, dir.OpenFile(Dir::Mode::kAppend));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::Error::Path("stat", out.file, errno);
    // A crash mid-append leaves a last line without its end; the record goes
    // on a line of its own, not glued to it.
    char last = '\n';
    if (st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) != 1) last = '\n';
    const std::string data = last == '\n' ? line : "\n" + line;
    TREL_ASSIGN_OR_RETURN(const bool overflow,
                          WouldOverflow(fd.get(), out.file, st.st_size, data.size(), limits));
    if (!overflow) {
      TREL_RETURN_IF_ERROR(WriteOnce(fd.get(), data, out.file));
      return out;
    }
  }
  TREL_RETURN_IF_ERROR(dir.Lock(/*exclusive=*/true, lock_wait));
  TREL_ASSIGN_OR_RETURN(out.dropped, TrimAndAppend(dir, line, limits, temps));
  return out;
}

}  // namespace trel::spool
