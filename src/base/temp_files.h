// The temporary files of atomic replacements (WriteFileAtomicWith): their
// names, a record of those being written, and the removal of leftovers.
//
// A replacement writes "<dir>/.<name>.tmp-<10 characters of [0-9a-z]>" beside
// the file it replaces and renames it over that file at the end. A process
// that must end before its writer finishes (a daemon told to stop) removes
// what is being written through TempFiles::Abandon; one that was killed
// leaves its file behind for RemoveStaleTempFiles at the next start.
#ifndef TREL_BASE_TEMP_FILES_H_
#define TREL_BASE_TEMP_FILES_H_

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace trel::base {

// A fresh temporary name for replacing `path`: the pattern above, with random
// characters.
std::string NewTempName(const std::string& path);

// Whether `name` (a directory entry, without directory) has the pattern of a
// temporary file for replacing a file named `base_name`.
bool IsTempNameOf(std::string_view base_name, std::string_view name);

// The temporary files being written. Create, Commit and Discard are the
// writer's; Abandon is for whoever ends the process. A process has one, the
// owner of every file it is writing, and hands it to each writer.
//
// It also carries the warnings of its writers (see WriteFileAtomicWith) to
// the process's log: each at most once per destination path, so that a
// file replaced at every sync warns once, not every time.
//
// Thread-safe: every member may be called from any thread.
class TempFiles {
 public:
  TempFiles() = default;
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;

  // Creates `path` exclusively (mode 0600) and records it. Errors:
  // "open <path>: <errno text>"; "open <path>: operation canceled" once
  // Abandon has run (nothing is created then).
  Result<UniqueFd> Create(const std::string& path);

  // Renames the recorded `path` over `target` and forgets it. Errors:
  // "rename <path> <target>: <errno text>", "... operation canceled" once
  // Abandon has run (the file is gone by then). On failure `path` stays
  // recorded: the writer still owes a Discard.
  Status Commit(const std::string& path, const std::string& target);

  // Removes `path` if it was recorded, and forgets it. Never fails: the
  // caller is already reporting the failure that made it give up.
  void Discard(const std::string& path);

  // Removes every recorded file and refuses every later Create and Commit,
  // so that nothing a writer does afterwards leaves a file behind. Returns the
  // paths removed; unlink failures other than a missing file are ignored
  // (nothing is left to report them to).
  std::vector<std::string> Abandon();

  // Where warnings go (none by default: they are dropped). The sink is
  // called without any lock held, from the writer's thread.
  using WarningSink = std::function<void(const std::string& line)>;
  void SetWarningSink(WarningSink sink);
  // Whether a sink is set: writers skip the checks that only warn otherwise.
  bool WantsWarnings();
  // Hands `line` to the sink, unless a warning about `path` was handed
  // before.
  void Warn(const std::string& path, const std::string& line);

 private:
  std::mutex mu_;
  std::set<std::string> paths_;
  bool abandoned_ = false;
  WarningSink sink_;
  std::set<std::string> warned_;  // paths
};

// Removes the leftover temporary files of replacements of `path`: the
// regular files in its directory whose names match the pattern for its base
// name. Symbolic links, directories and files of other names are left alone.
// Returns the paths removed. Errors: "open <dir>: <errno text>",
// "unlink <file>: <errno text>" (files removed before the failure stay
// removed).
Result<std::vector<std::string>> RemoveStaleTempFiles(const std::string& path);

}  // namespace trel::base

#endif  // TREL_BASE_TEMP_FILES_H_
