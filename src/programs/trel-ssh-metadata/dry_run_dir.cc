#include "programs/trel-ssh-metadata/dry_run_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace trel::metadata_daemon {

namespace {

// Removes every entry of the directory open at `fd` but subdirectories
// (unlinkat never follows a link). Best effort.
void RemoveEntries(int fd) {
  const int copy = ::dup(fd);
  if (copy < 0) return;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return;
  }
  ::rewinddir(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);
}

base::UniqueFd OpenDir(const std::string& path) {
  return base::UniqueFd(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

}  // namespace

std::string DryRunParent() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

base::Result<DryRunDir> DryRunDir::Create(const std::string& parent) {
  // Between mkdtemp and flock another run could take the new directory for
  // a leftover and remove it: then it is made again.
  for (int attempt = 0;; ++attempt) {
    std::string path = parent + "/" + kDryRunDirPrefix + "XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) return base::Error::Path("mkdtemp", path, errno);
    base::UniqueFd fd = OpenDir(path);
    if (!fd) return base::Error::Path("open", path, errno);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return base::Error::Path("flock", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::Error::Path("fstat", path, errno);
    if (st.st_nlink > 0 || attempt == 3) return DryRunDir(std::move(path), std::move(fd));
  }
}

void DryRunDir::Remove() {
  if (!fd_) return;
  RemoveEntries(fd_.get());
  ::rmdir(path_.c_str());
  fd_.reset();
}

std::vector<std::string> DryRunDir::RemoveStale(const std::string& parent) {
  std::vector<std::string> removed;
  base::UniqueFd parent_fd = OpenDir(parent);
  if (!parent_fd) return removed;
  DIR* d = ::fdopendir(parent_fd.get());
  if (d == nullptr) return removed;
  static_cast<void>(parent_fd.release());  // the stream owns it now
  const std::string_view prefix = kDryRunDirPrefix;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) continue;
    const std::string path = parent + "/" + e->d_name;
    base::UniqueFd fd = OpenDir(path);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    // Held: a dry run still uses it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    RemoveEntries(fd.get());
    if (::rmdir(path.c_str()) == 0) removed.push_back(path);
  }
  ::closedir(d);
  return removed;
}

}  // namespace trel::metadata_daemon
