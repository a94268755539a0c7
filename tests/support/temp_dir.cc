/*
 * Makes uniquely named directories with mkdtemp and deletes them when their owner goes. An empty
 * path_ marks an object that owns nothing, which keeps a moved-from TempDir from deleting the
 * directory its new owner holds.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace trel::testing {

namespace {

std::string Pattern(const std::string& prefix) {
  const char* tmp = ::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = Pattern("trel-test-");
  // mkdtemp replaces the six X's in place, so the buffer must be writable and holds the real name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

base::Result<TempDir> TempDir::Create(const std::string& prefix) {
  std::string pattern = Pattern(prefix);
  if (::mkdtemp(pattern.data()) == nullptr) return base::Error::Path("mkdtemp", pattern, errno);
  std::error_code ec;
  // Resolves symbolic links and a relative $TMPDIR; if that fails, the name mkdtemp filled in is
  // used.
  std::string abs = std::filesystem::canonical(pattern, ec).string();
  return TempDir(ec ? pattern : abs);
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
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

}  // namespace trel::testing
