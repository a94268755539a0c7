// A temporary directory that is removed, with everything in it, when its
// owner goes away: the one helper of every test suite.
#ifndef TREL_TESTS_SUPPORT_TEMP_DIR_H_
#define TREL_TESTS_SUPPORT_TEMP_DIR_H_

#include <string>
#include <string_view>

#include "base/result.h"

namespace trel::testing {

class TempDir {
 public:
  // A fresh directory "trel-test-XXXXXX" under $TMPDIR (or /tmp); aborts the
  // test program when it cannot be made.
  TempDir();

  // Creates a fresh directory (mode 0700) under $TMPDIR, or /tmp when unset,
  // named "<prefix>XXXXXX", and gives its absolute path. Error: the mkdtemp
  // failure.
  static base::Result<TempDir> Create(const std::string& prefix = "trel-itest-");

  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::string File(const std::string& name) const { return Join(name); }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  void Remove();

  std::string path_;
};

}  // namespace trel::testing

namespace trel::itest {
// The integration tests' name for it.
using TempDir = testing::TempDir;
}  // namespace trel::itest

#endif  // TREL_TESTS_SUPPORT_TEMP_DIR_H_
