/*
 * Ties a directory's lifetime to an object; an empty path_ marks one that owns nothing, such as a
 * moved-from one.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace trel::itest {

base::Result<TempDir> TempDir::Create(const std::string& prefix) {
  const char* tmp = ::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) return base::Error::Path("mkdtemp", pattern, errno);
  std::error_code ec;
  std::string abs = std::filesystem::canonical(pattern, ec).string();
  return TempDir(ec ? pattern : abs);
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without this test, self-assignment would delete the directory still in use.
  if (this != &other) {
    Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { Remove(); }

void TempDir::Remove() {
  if (path_.empty()) return;
  std::error_code ec;  // best effort: a leftover temp dir must not fail a test
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace trel::itest
