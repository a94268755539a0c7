// Whole-file reading and writing. Every failure is an OS error of kind kPath
// (or kLink for rename) naming the operation and the path, e.g.
// "open /x: no such file or directory".
#ifndef TREL_BASE_FILE_H_
#define TREL_BASE_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace trel::base {

class TempFiles;

// Upper bounds on what ReadFile takes in, by kind of file.
inline constexpr size_t kConfigFileLimit = size_t{1} << 20;  // configuration JSON
inline constexpr size_t kPemFileLimit = size_t{16} << 20;    // certificates, keys, roots
inline constexpr size_t kSystemFileLimit = size_t{4} << 10;  // /proc and /run files
inline constexpr size_t kNoFileLimit = static_cast<size_t>(-1);

// Reads the whole of a regular file of at most `limit` bytes. The file is
// opened without blocking (O_NONBLOCK, O_NOCTTY), so a FIFO or device in its
// place fails at once instead of hanging. /proc files, regular files that
// report size 0, are read to their end. Errors: open/read path errors, and
// path errors whose cause is "not a regular file" (op "open") or "file is
// larger than the <limit> limit" (op "read"), e.g.
// "read /x: file is larger than the 1 MiB limit".
Result<std::string> ReadFile(const std::string& path, size_t limit = kNoFileLimit);

// Creates (with `mode`, subject to the umask) or truncates the file and writes
// `data` whole. A file that existed keeps its mode and owner.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Replaces the file so that readers see either the old or the new content,
// never a mix, even across a crash: the data goes to a temporary file in the
// same directory, which is flushed to disk, given the existing file's mode and
// owner (or `mode` for a new file, exactly, ignoring the umask), and renamed
// over the path; the directory is then flushed. On failure the temporary file
// is removed and the old file is untouched, except when flushing the
// directory fails ("open"/"fsync" <directory>): the new file is then in place
// but may not survive a crash.
//
// Nothing at the path is followed: only a regular file with a single link
// counts as the existing file. A symbolic link there (wherever it points),
// a regular file with more links, or anything else is replaced like a
// missing file: the new file gets `mode` and the writer's owner, and the
// rename replaces the entry itself, leaving what a link pointed at untouched.
//
// The temporary file ("<dir>/.<name>.tmp-XXXXXXXXXX", see temp_files.h) is
// recorded in `temps` while it exists, when given: TempFiles::Abandon then
// removes it and fails the replacement ("... operation canceled"). When
// `temps` has a warning sink, an unsafe directory (UnsafeDirectoryWarning)
// is warned about there, once per path; the write goes on.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       TempFiles* temps = nullptr);

// Writes the next piece of a file; fails with the write error
// ("write <temporary path>: <errno text>").
using PieceWriter = std::function<Status(std::string_view piece)>;

// Writes `data` whole to `fd`, going on after short writes and
// interruptions (EINTR). `path` only names the file in the error: "write
// <path>: <errno text>". On failure an unknown part of `data` was written.
Status WriteAll(int fd, std::string_view data, const std::string& path);

// A replacement of `path` in two phases, for callers that write a file and
// put it in place later (after another one, say): Begin and Write make the
// temporary file beside `path`, Commit puts it in place as WriteFileAtomic
// does (mode and owner of the file being replaced kept, nothing at the path
// followed; see there). Destroying a replacement that was not committed
// removes its temporary file and leaves `path` as it was. Move-only; not
// thread-safe (one writer at a time), though `temps` may be shared.
class FileReplacement {
 public:
  // Looks at what stands at `path` (lstat, never following it), creates the
  // temporary file ("<dir>/.<name>.tmp-XXXXXXXXXX", mode 0600 until Commit,
  // recorded in `temps` when given) and warns about an unsafe directory as
  // WriteFileAtomic does. Errors: "stat <path>: <errno text>" (anything but
  // a missing file), "open <temporary path>: <errno text>" (also "...
  // operation canceled" once `temps` was abandoned).
  static Result<FileReplacement> Begin(const std::string& path, mode_t mode,
                                       TempFiles* temps = nullptr);

  FileReplacement(FileReplacement&& o) noexcept;
  FileReplacement& operator=(FileReplacement&& o) noexcept;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // Appends `piece` to the temporary file. Every 8 MiB written are sent to
  // the disk while writing goes on, so that Commit waits for the last ones
  // only. Error: "write <temporary path>: <errno text>".
  Status Write(std::string_view piece);
  // A PieceWriter that calls Write; valid while the replacement is not
  // moved.
  PieceWriter Writer() {
    return [this](std::string_view piece) { return Write(piece); };
  }
  // Starts sending what was written and not yet sent to the disk, for a
  // file that waits a while before its Commit. Advice: a failure is left
  // for Commit's fsync to report.
  void StartWriteback();

  // Gives the temporary file the mode and owner (see Begin), flushes it to
  // disk, renames it over `path` and flushes the directory. Call at most
  // once. Errors, the temporary file then removed and `path` untouched:
  // "chmod <temporary path>", "chown <temporary path>", "fsync <temporary
  // path>", "close <temporary path>", "rename <temporary path> <path>" (each
  // ": <errno text>"; "operation canceled" once `temps` was abandoned).
  // After the rename, "open <directory>: ..." or "fsync <directory>: ...":
  // the new file is in place but may not survive a crash.
  Status Commit();

  const std::string& path() const { return path_; }
  const std::string& temp_path() const { return temp_; }

 private:
  FileReplacement() = default;
  Error Fail(Error e);  // discards the temporary file, returns `e`
  void Discard();

  std::string path_;
  std::string temp_;                      // empty once committed or discarded
  std::unique_ptr<TempFiles> own_temps_;  // when no TempFiles was given
  TempFiles* temps_ = nullptr;            // own_temps_ or the caller's
  UniqueFd fd_;
  bool keep_ = false;  // the existing file's mode and owner carry over
  struct stat old_ {};
  mode_t mode_ = 0;
  off_t written_ = 0;
  off_t flushed_ = 0;  // sent to the disk up to here
};

// WriteFileAtomic for content produced in pieces, so that it never needs to
// be whole in memory: `produce` is called once and hands each piece, in
// order, to the writer it is given. An error it returns (the writer's, or
// its own) fails the replacement as a write error would: the old file is
// untouched and the temporary file removed.
Status WriteFileAtomicWith(const std::string& path, mode_t mode,
                           const std::function<Status(const PieceWriter& write)>& produce,
                           TempFiles* temps = nullptr);

// Why the directory of `path` lets other users put their own content at
// `path`, the way sshd's StrictModes judges it: the directory is writable by
// group or others (with the sticky bit too: it keeps others from removing a
// file that is there, not from planting the name while it is not), or it is
// owned by a user other than root and the effective user. Only the
// directory itself is judged, not its parents. Returns
// "unsafe directory <dir> for <path>: writable by group or others (mode
// 1777)" or "unsafe directory <dir> for <path>: owned by uid <n>"; none when
// it is safe or cannot be examined (the write reports that).
std::optional<std::string> UnsafeDirectoryWarning(const std::string& path);

// A new file without a name in directory `dir`, open for reading and
// writing (mode 0600): O_TMPFILE where the file system takes it, else a
// file made by mkstemp and unlinked at once. It goes when the descriptor is
// closed, a crash included. Error: "open <dir>: <errno text>" (or
// "mkstemp <dir>/...: <errno text>").
Result<UniqueFd> OpenAnonymousFile(const std::string& dir);

// stat(2), following symbolic links. Error: "stat <path>: <errno text>".
Result<struct stat> Stat(const std::string& path);

// Creates the directory and any missing parents with `mode`. Succeeds when the
// directory already exists. Error: "mkdir <path>: <errno text>".
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace trel::base

#endif  // TREL_BASE_FILE_H_
