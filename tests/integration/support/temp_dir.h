// A temporary directory that is removed, with everything in it, when its
// owner goes away.
#ifndef TREL_TESTS_INTEGRATION_SUPPORT_TEMP_DIR_H_
#define TREL_TESTS_INTEGRATION_SUPPORT_TEMP_DIR_H_

#include <string>

#include "base/result.h"

namespace trel::itest {

class TempDir {
 public:
  // Creates a fresh directory (mode 0700) under $TMPDIR, or /tmp when unset,
  // named "<prefix>XXXXXX". Error: the mkdtemp failure.
  static base::Result<TempDir> Create(const std::string& prefix = "trel-itest-");

  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // The absolute path of the directory.
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  void Remove();

  std::string path_;
};

}  // namespace trel::itest

#endif  // TREL_TESTS_INTEGRATION_SUPPORT_TEMP_DIR_H_
