/*
 * Opens the spool's directory and its records file, and reads the newest part of that file.
 * Dir::Open yields the descriptor the rest works on: Lock and Unlock flock it, and CheckWritable
 * and OpenFile resolve names relative to it, so renaming the path does not lead them elsewhere.
 * OpenFile takes no lock itself. A caller locks first, then opens, then hands the descriptor to
 * ReadContent: a file opened before the lock could be one that a rewrite has since replaced.
 */
#include "spool/place.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/file.h"
#include "base/path.h"

namespace trel::spool {

namespace {

base::Error Refuse(const char* what, const std::string& path, std::string reason) {
  return base::Error(fmt::format("refusing spool {} {}: {}", what, path, reason));
}

// The checks common to the directory and the file, on what the descriptor
// really is.
base::Status CheckOwner(const struct stat& st, const char* what, const std::string& path) {
  if (st.st_uid != ::geteuid()) {
    return Refuse(what, path, fmt::format("owned by uid {}, not {}", st.st_uid, ::geteuid()));
  }
  // Tests the two write bits: 0755 & 0022 is 0 and passes, 0775 & 0022 is 0020 and is refused.
  // Read permission for others is not refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Refuse(what, path, "writable by group or others");
  }
  return base::Status::Ok();
}

}  // namespace

std::string DirFrom(std::string_view env_value) {
  return env_value.empty() ? std::string(kDefaultDir) : std::string(env_value);
}

base::Result<Dir> Dir::Open(const std::string& path, bool create) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  base::UniqueFd fd(::open(path.c_str(), kFlags));
  if (!fd && errno == ENOENT && create) {
    const std::string parent = base::DirName(path);
    TREL_RETURN_IF_ERROR(base::MkdirAll(parent, 0755));
    // EEXIST means another process made the directory after the open failed. That is no error: the
    // second open and the owner check judge whatever stands there now.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Error::Path("mkdir", path, errno);
    }
    fd.reset(::open(path.c_str(), kFlags));
  }
  if (!fd) {
    // With O_DIRECTORY a link gives ENOTDIR like any other non-directory:
    // lstat only tells which to say.
    const int err = errno;
    struct stat lst {};
    if (err == ELOOP ||
        (err == ENOTDIR && ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))) {
      return Refuse("directory", path, "it is a symbolic link");
    }
    if (err == ENOTDIR) return Refuse("directory", path, "not a directory");
    errno = err;
    return base::Error::Path("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Error::Path("stat", path, errno);
  TREL_RETURN_IF_ERROR(CheckOwner(st, "directory", path));
  return Dir(std::move(fd), path);
}

std::string Dir::FilePath() const { return base::JoinPath({path_, kFileName}); }

// The deadline is looked at after a failed try, so a `wait` of 0 still makes one attempt. flock
// belongs to the open descriptor, so a second call converts the lock held. A conversion may drop
// the old lock before it gets the new one: after a failed one, do not count on still holding the
// shared lock.
base::Status Dir::Lock(bool exclusive, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd_.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
      return base::Status::Ok();
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::Error::Path("flock", path_, errno);
    if (std::chrono::steady_clock::now() >= until) {
      return base::Error::Path("lock", path_,
                               base::Error("spool busy for " + base::FormatDuration(wait)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Dir::Unlock() { (void)::flock(fd_.get(), LOCK_UN); }

base::Status Dir::CheckWritable() const {
  // A rewrite creates a temporary file and renames it, which changes the directory's entries, so
  // the directory's permissions count here and not the file's.
  if (::faccessat(fd_.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return base::Error::Path("access", path_, errno);
  }
  return base::Status::Ok();
}

base::Result<base::UniqueFd> Dir::OpenFile(Mode mode) const {
  const std::string file = FilePath();
  int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  flags |= mode == Mode::kAppend ? (O_RDWR | O_APPEND | O_CREAT) : O_RDONLY;
  base::UniqueFd fd(::openat(fd_.get(), kFileName, flags, 0600));
  if (!fd) {
    if (errno == ELOOP) return Refuse("file", file, "it is a symbolic link");
    // Load turns the empty descriptor into empty data, and Remove into a count of nothing waiting.
    if (errno == ENOENT && mode == Mode::kRead) return base::UniqueFd();
    // A FIFO without a reader refuses a non-blocking writer.
    if (errno == ENXIO) return Refuse("file", file, "not a regular file");
    return base::Error::Path("open", file, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Error::Path("stat", file, errno);
  // Catches a FIFO or device that the non-blocking open let through.
  if (!S_ISREG(st.st_mode)) return Refuse("file", file, "not a regular file");
  TREL_RETURN_IF_ERROR(CheckOwner(st, "file", file));
  // A count of 0 passes: the file was replaced or removed after the open.
  if (st.st_nlink > 1) {
    return Refuse("file", file, fmt::format("it has {} hard links", st.st_nlink));
  }
  return fd;
}

base::Result<Content> ReadContent(int fd, const std::string& path, size_t cap) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Error::Path("stat", path, errno);
  const size_t size = static_cast<size_t>(st.st_size);
  Content out;
  off_t offset = 0;
  if (size > cap) offset = static_cast<off_t>(size - cap);
  // Read to the end as it is now: appends may have grown it since fstat.
  char buf[64 << 10];
  // Room for what fstat saw and a read more, so that the common case does
  // not double the string while reading.
  out.data.reserve(std::min(size, cap) + sizeof buf);
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Path("read", path, errno);
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<size_t>(n));
    offset += n;
    // Bytes appended since fstat can take the data past `cap`; this bounds by how much.
    if (out.data.size() > cap + sizeof buf) break;  // a writer that does not stop
  }
  // The first line read is taken as cut and goes too. With size 100 and cap 60, reading starts at
  // 40; if the first newline is at index 9, cut is 10, skipped is 40 + 10 = 50, and the last 50
  // bytes stay. Without a newline everything read is dropped.
  if (size > cap) {
    const size_t nl = out.data.find('\n');
    const size_t cut = nl == std::string::npos ? out.data.size() : nl + 1;
    out.skipped = (size - cap) + cut;
    out.data.erase(0, cut);
  }
  return out;
}

}  // namespace trel::spool
