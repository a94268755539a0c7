// Where the spool lives and how its directory and file are opened.
//
// The spool is one directory, root's alone (0700), holding one file of
// records, "sessions" (0600). Both programs find it the same way: the
// directory named by the environment variable TREL_SPOOL_DIR, else
// /var/spool/trel-ssh.
//
// What stands in either place is checked on the open descriptor, never on
// the path (no check-then-use race): a symbolic link, anything but a
// directory (resp. a regular file), an owner other than the effective user,
// write permission for group or others, or (for the file) a second hard link
// is refused. The directory carries an advisory lock (flock(2) on its
// descriptor): appenders hold it shared, a rewrite (drain, trimming a full
// spool) exclusive, so that no append goes to a file that is being replaced.
//
// Every function is thread-safe; a Dir is a move-only owner of its
// descriptor (closing it drops its lock).
#ifndef TREL_SPOOL_PLACE_H_
#define TREL_SPOOL_PLACE_H_

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace trel::spool {

inline constexpr char kDefaultDir[] = "/var/spool/trel-ssh";
inline constexpr char kDirEnv[] = "TREL_SPOOL_DIR";
inline constexpr char kFileName[] = "sessions";

// The bounds of the spool: when an append would pass either, the oldest
// records go.
struct Limits {
  size_t max_records = 10000;
  size_t max_bytes = size_t{8} << 20;
};

// The spool directory: `env_value` (the value of TREL_SPOOL_DIR) when not
// empty, else kDefaultDir.
std::string DirFrom(std::string_view env_value);

// The directory, opened and checked.
class Dir {
 public:
  // Opens `path` (without following a symbolic link in its place), creating
  // it with mode 0700 (missing parents 0755) when `create` is set and it is
  // missing. Errors: "mkdir <path>: <errno text>", "open <path>: <errno
  // text>" (ENOENT when missing and not created), and "refusing spool
  // directory <path>: <reason>" with the reason "it is a symbolic link",
  // "not a directory", "owned by uid <n>, not <n>", "writable by group or
  // others".
  static base::Result<Dir> Open(const std::string& path, bool create);

  const std::string& path() const { return path_; }
  // <path>/sessions
  std::string FilePath() const;

  // Takes the lock shared (appenders) or exclusive (rewriters), waiting at
  // most `wait` (polling, so a stuck holder cannot hold up a login). Taking
  // it exclusive while holding it shared converts it (not atomically: another
  // rewriter may go first). Errors: "lock <path>: spool busy for <wait>",
  // "flock <path>: <errno text>".
  base::Status Lock(bool exclusive, std::chrono::milliseconds wait);
  // Drops the lock (closing the directory drops it too).
  void Unlock();

  // Whether the file can be rewritten: the directory is writable and
  // searchable by this process (checked with the effective ids, so a
  // read-only mount, an immutable directory or missing permission all
  // show). Error: "access <path>: <errno text>".
  base::Status CheckWritable() const;

  // Opens the records file. kAppend opens it for reading and appending,
  // creating it (0600) when missing; kRead for reading only, and an absent
  // file is an empty descriptor, not an error. FIFOs and devices fail at once
  // (O_NONBLOCK). Errors: "open <file>: <errno text>", "refusing spool file
  // <file>: <reason>" with the reason "it is a symbolic link", "not a regular
  // file", "owned by uid <n>, not <n>", "writable by group or others", "it
  // has <n> hard links".
  enum class Mode { kRead, kAppend };
  base::Result<base::UniqueFd> OpenFile(Mode mode) const;

 private:
  Dir(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  base::UniqueFd fd_;
  std::string path_;
};

// The content of an open records file: at most `cap` bytes, the newest ones.
// When the file is longer its oldest part is left out up to the next line
// start, and `skipped` says how many bytes were left out. Errors: "read
// <path>: <errno text>", "stat <path>: <errno text>".
struct Content {
  std::string data;
  size_t skipped = 0;
};
base::Result<Content> ReadContent(int fd, const std::string& path, size_t cap);

// What one reading of the records file takes at most (the `cap` of
// ReadContent): the bound plus what concurrent appends can add past it, so
// that a file the appends keep near its bound is read whole.
inline size_t ReadCap(const Limits& limits) { return limits.max_bytes + (size_t{1} << 20); }

}  // namespace trel::spool

#endif  // TREL_SPOOL_PLACE_H_
