// The private directory a dry run converts into, and the removal of those
// that killed runs left behind.
//
// "<parent>/trel-ssh-dry-run-XXXXXX", mode 0700, is held under an exclusive
// flock(2) for the run's life. The kernel drops the lock however the run
// ends (SIGKILL included), so a later run tells a leftover (its lock free)
// from a directory still in use (its lock held) without trusting PIDs.
#ifndef TREL_PROGRAMS_TREL_SSH_METADATA_DRY_RUN_DIR_H_
#define TREL_PROGRAMS_TREL_SSH_METADATA_DRY_RUN_DIR_H_

#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace trel::metadata_daemon {

// The name every dry run's directory starts with.
inline constexpr char kDryRunDirPrefix[] = "trel-ssh-dry-run-";

// Where dry runs make their directory: $TMPDIR when set and not empty, else
// /tmp.
std::string DryRunParent();

class DryRunDir {
 public:
  // Makes a fresh directory in `parent` and takes its lock. Error: "mkdtemp
  // <parent>/trel-ssh-dry-run-XXXXXX: <errno text>", "open ...", "flock ...".
  static base::Result<DryRunDir> Create(const std::string& parent);

  DryRunDir(DryRunDir&&) noexcept = default;
  DryRunDir& operator=(DryRunDir&&) = delete;
  DryRunDir(const DryRunDir&) = delete;
  DryRunDir& operator=(const DryRunDir&) = delete;
  // Remove().
  ~DryRunDir() { Remove(); }

  const std::string& path() const { return path_; }

  // Removes the files in the directory (none of them followed, no
  // subdirectory descended into) and the directory itself; once only, and
  // never failing: what cannot be removed stays, as a leftover for
  // RemoveStale.
  void Remove();

  // Removes the leftovers in `parent`: directories named with the prefix,
  // owned by this process's user and not locked, with the files in them.
  // Returns the paths removed. Nothing it cannot read or remove is an
  // error: it stays.
  static std::vector<std::string> RemoveStale(const std::string& parent);

 private:
  DryRunDir(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  base::UniqueFd fd_;  // the directory, locked; empty once removed
};

}  // namespace trel::metadata_daemon

#endif  // TREL_PROGRAMS_TREL_SSH_METADATA_DRY_RUN_DIR_H_
