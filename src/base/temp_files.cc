/*
 * Names, tracks and removes the temporary files behind replacement by rename. A writer takes a
 * name from NewTempName, calls Create, then Commit on success or Discard on failure. One mutex
 * covers both the record and the matching file-system call, so Abandon finds the two in step.
 * RemoveStaleTempFiles uses no record and recognises leftovers by IsTempNameOf alone.
 */
#include "base/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>

#include "base/path.h"

namespace trel::base {

namespace {

constexpr char kTempDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr size_t kTempSuffixLength = 10;
// Shared by the name builder and the matcher. Changing the marker, length or digits leaves files
// named the former way unrecognised.
constexpr std::string_view kTempMarker = ".tmp-";

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string NewTempName(const std::string& path) {
  std::random_device rd;
  std::string suffix;
  for (size_t i = 0; i < kTempSuffixLength; ++i) suffix += kTempDigits[rd() % 36];
  // Staying in the target's directory lets the later rename avoid crossing file systems. "a/conf"
  // gives "a/.conf.tmp-" plus ten characters.
  return JoinPath({DirName(path), "." + BaseName(path) + std::string(kTempMarker) + suffix});
}

bool IsTempNameOf(std::string_view base_name, std::string_view name) {
  const size_t prefix = 1 + base_name.size() + kTempMarker.size();
  // The length test comes first and keeps the index and substr calls in range. For "conf" the
  // prefix is 1 + 4 + 5 = 10, so a match has 20 bytes.
  if (name.size() != prefix + kTempSuffixLength || name[0] != '.' ||
      name.substr(1, base_name.size()) != base_name ||
      name.substr(1 + base_name.size(), kTempMarker.size()) != kTempMarker) {
    return false;
  }
  return name.substr(prefix).find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") ==
         std::string_view::npos;
}

Result<UniqueFd> TempFiles::Create(const std::string& path) {
  // The file is created under the lock, so that Abandon never misses one it
  // could not yet see.
  std::lock_guard lock(mu_);
  if (abandoned_) return Error::Path("open", path, ECANCELED);
  // O_EXCL fails on an existing name, even a symbolic link, so paths_ holds only files created
  // here.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return Error::Path("open", path, errno);
  paths_.insert(path);
  return fd;
}

Status TempFiles::Commit(const std::string& path, const std::string& target) {
  std::lock_guard lock(mu_);
  if (abandoned_) return Error::Link("rename", path, target, ECANCELED);
  if (::rename(path.c_str(), target.c_str()) != 0) {
    return Error::Link("rename", path, target, errno);
  }
  paths_.erase(path);
  return Status::Ok();
}

void TempFiles::Discard(const std::string& path) {
  std::lock_guard lock(mu_);
  // Unlinks only what is still recorded, so a call after Commit or Abandon does nothing.
  if (paths_.erase(path) != 0) ::unlink(path.c_str());
}

std::vector<std::string> TempFiles::Abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  std::vector<std::string> removed;
  for (const std::string& path : paths_) {
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  paths_.clear();
  return removed;
}

void TempFiles::SetWarningSink(WarningSink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

bool TempFiles::WantsWarnings() {
  std::lock_guard lock(mu_);
  return static_cast<bool>(sink_);
}

void TempFiles::Warn(const std::string& path, const std::string& line) {
  WarningSink sink;
  {
    std::lock_guard lock(mu_);
    // The sink is tested first, so a warning dropped for want of a sink does not use up the path's
    // single turn.
    if (!sink_ || !warned_.insert(path).second) return;
    // Calling a copy after the lock is released lets the sink call back into this object without
    // deadlock.
    sink = sink_;
  }
  sink(line);
}

// Matches by name and file type only, so it would also remove a file still being written for the
// same path; run it before such a writer starts.
Result<std::vector<std::string>> RemoveStaleTempFiles(const std::string& path) {
  const std::string dir = DirName(path);
  const std::string base_name = BaseName(path);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Error::Path("open", dir, errno);
  std::vector<std::string> removed;
  while (const dirent* e = ::readdir(d.get())) {
    if (!IsTempNameOf(base_name, e->d_name)) continue;
    const std::string file = JoinPath({dir, e->d_name});
    struct stat st {};
    // lstat: a symbolic link of that name is not ours to follow or remove.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(file.c_str()) != 0) {
      // Something else removed the file after lstat; it is gone, but not listed as removed here.
      if (errno == ENOENT) continue;
      return Error::Path("unlink", file, errno);
    }
    removed.push_back(file);
  }
  return removed;
}

}  // namespace trel::base
