#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/path.h"
#include "base/size_text.h"
#include "base/temp_files.h"
#include "base/unique_fd.h"

namespace trel::base {

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Path("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  // O_NONBLOCK makes the open of a FIFO return at once (it would otherwise
  // wait for a writer); the fstat below then refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return Error::Path("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::Path("stat", path, errno);
  // A directory keeps the error reading it has always given.
  if (S_ISDIR(st.st_mode)) return Error::Path("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error::Path("open", path, Error("not a regular file"));
  auto too_large = [&] {
    return Error::Path("read", path,
                       Error("file is larger than the " + SizeText(limit) + " limit"));
  };
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > limit) return too_large();

  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  // The size can change under us (and /proc files report 0): the limit is
  // checked on what is actually read.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Path("read", path, errno);
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > limit - out.size()) return too_large();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Error::Path("open", path, errno);
  TREL_RETURN_IF_ERROR(WriteAll(fd.get(), data, path));
  if (::close(fd.release()) != 0) return Error::Path("close", path, errno);
  return Status::Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       TempFiles* temps) {
  return WriteFileAtomicWith(
      path, mode, [data](const PieceWriter& write) { return write(data); }, temps);
}

std::optional<std::string> UnsafeDirectoryWarning(const std::string& path) {
  const std::string dir = DirName(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  // The sticky bit is no help here: it keeps others from removing the file
  // once it is there, but not from planting the name before it is.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("unsafe directory {} for {}: writable by group or others (mode {:04o})", dir,
                       path, st.st_mode & 07777);
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return fmt::format("unsafe directory {} for {}: owned by uid {}", dir, path, st.st_uid);
  }
  return std::nullopt;
}

Status WriteFileAtomicWith(const std::string& path, mode_t mode,
                           const std::function<Status(const PieceWriter& write)>& produce,
                           TempFiles* temps) {
  TREL_ASSIGN_OR_RETURN(FileReplacement file, FileReplacement::Begin(path, mode, temps));
  TREL_RETURN_IF_ERROR(produce(file.Writer()));
  return file.Commit();
}

Result<FileReplacement> FileReplacement::Begin(const std::string& path, mode_t mode,
                                               TempFiles* temps) {
  FileReplacement file;
  file.path_ = path;
  file.mode_ = mode;
  // lstat: what stands at the path is never followed. Only a regular file of
  // one link is the file being replaced; a symbolic link (or a hard link to
  // some other file) is replaced like a missing file, so that whoever
  // planted it cannot choose the new file's owner or mode.
  if (::lstat(path.c_str(), &file.old_) != 0) {
    if (errno != ENOENT) return Error::Path("stat", path, errno);
    file.old_.st_mode = 0;
  }
  file.keep_ = S_ISREG(file.old_.st_mode) && file.old_.st_nlink == 1;

  if (temps == nullptr) {
    file.own_temps_ = std::make_unique<TempFiles>();
    temps = file.own_temps_.get();
  }
  file.temps_ = temps;
  const std::string tmp = NewTempName(path);
  TREL_ASSIGN_OR_RETURN(file.fd_, temps->Create(tmp));
  file.temp_ = tmp;
  if (temps->WantsWarnings()) {
    if (std::optional<std::string> warning = UnsafeDirectoryWarning(path)) {
      temps->Warn(path, *warning);
    }
  }
  return file;
}

FileReplacement::FileReplacement(FileReplacement&& o) noexcept
    : path_(std::move(o.path_)),
      temp_(std::exchange(o.temp_, std::string())),
      own_temps_(std::move(o.own_temps_)),
      temps_(o.temps_),
      fd_(std::move(o.fd_)),
      keep_(o.keep_),
      old_(o.old_),
      mode_(o.mode_),
      written_(o.written_),
      flushed_(o.flushed_) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& o) noexcept {
  if (this != &o) {
    Discard();
    path_ = std::move(o.path_);
    temp_ = std::exchange(o.temp_, std::string());
    own_temps_ = std::move(o.own_temps_);
    temps_ = o.temps_;
    fd_ = std::move(o.fd_);
    keep_ = o.keep_;
    old_ = o.old_;
    mode_ = o.mode_;
    written_ = o.written_;
    flushed_ = o.flushed_;
  }
  return *this;
}

FileReplacement::~FileReplacement() { Discard(); }

void FileReplacement::Discard() {
  fd_.reset();
  if (temp_.empty()) return;
  temps_->Discard(temp_);
  temp_.clear();
}

Error FileReplacement::Fail(Error e) {
  Discard();
  return e;
}

Status FileReplacement::Write(std::string_view piece) {
  TREL_RETURN_IF_ERROR(WriteAll(fd_.get(), piece, temp_));
  written_ += static_cast<off_t>(piece.size());
  // A large file is sent to the disk while it is still being written, a
  // range at a time, so that the fsync of Commit waits for the last range
  // only rather than for all of it.
  constexpr off_t kWriteBehindBytes = off_t{8} << 20;
  if (written_ - flushed_ >= kWriteBehindBytes) StartWriteback();
  return Status::Ok();
}

void FileReplacement::StartWriteback() {
  // Advice: its failure is left for fsync to report.
  if (written_ > flushed_) {
    static_cast<void>(
        ::sync_file_range(fd_.get(), flushed_, written_ - flushed_, SYNC_FILE_RANGE_WRITE));
  }
  flushed_ = written_;
}

Status FileReplacement::Commit() {
  const std::string tmp = temp_;
  const mode_t want = keep_ ? (old_.st_mode & 07777) : mode_;
  if (::fchmod(fd_.get(), want) != 0) return Fail(Error::Path("chmod", tmp, errno));
  if (keep_ && (old_.st_uid != ::geteuid() || old_.st_gid != ::getegid())) {
    if (::fchown(fd_.get(), old_.st_uid, old_.st_gid) != 0) {
      return Fail(Error::Path("chown", tmp, errno));
    }
  }
  if (::fsync(fd_.get()) != 0) return Fail(Error::Path("fsync", tmp, errno));
  if (::close(fd_.release()) != 0) return Fail(Error::Path("close", tmp, errno));
  // rename(2) replaces the directory entry itself: a link planted there
  // since the lstat of Begin is replaced too, never followed.
  if (Status s = temps_->Commit(tmp, path_); !s.ok()) return Fail(s.error());
  temp_.clear();
  // The rename is durable only once the directory entry is on disk: until
  // then a crash may bring the old file back, so a failure here is a failed
  // write (the new content is in place, but not known to survive).
  const std::string dir_path = DirName(path_);
  UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Error::Path("open", dir_path, errno);
  if (::fsync(dir.get()) != 0) return Error::Path("fsync", dir_path, errno);
  return Status::Ok();
}

Result<UniqueFd> OpenAnonymousFile(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
  if (fd) return fd;
  // File systems without O_TMPFILE refuse it with EOPNOTSUPP (or EISDIR on
  // old kernels); any other failure would fail mkstemp the same way.
  if (errno != EOPNOTSUPP && errno != EISDIR) return Error::Path("open", dir, errno);
  std::string name = JoinPath({dir, ".spill-XXXXXX"});
  UniqueFd made(::mkostemp(name.data(), O_CLOEXEC));
  if (!made) return Error::Path("mkstemp", name, errno);
  if (::unlink(name.c_str()) != 0) return Error::Path("unlink", name, errno);
  return made;
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::Path("stat", path, errno);
  return st;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Error::Path("mkdir", path, ENOTDIR);
  }
  std::string clean = CleanPath(path);
  size_t slash = clean.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    TREL_RETURN_IF_ERROR(MkdirAll(clean.substr(0, slash), mode));
  }
  if (::mkdir(clean.c_str(), mode) != 0 && errno != EEXIST) {
    return Error::Path("mkdir", path, errno);
  }
  return Status::Ok();
}

}  // namespace trel::base
