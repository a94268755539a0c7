// Putting an index, or anything else, at the lookup index's path as the
// daemon replaces the index: renamed over the path, and the file it replaced
// then marked replaced, which is how processes mapping the old file learn of
// the new.
#ifndef TREL_TESTS_NSS_REPLACE_INDEX_H_
#define TREL_TESTS_NSS_REPLACE_INDEX_H_

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "nssindex/format.h"
#include "nssindex/writer.h"

namespace trel::nssindex::testing {

// Calls `make` to create something at `path`.next, renames it over `path`
// and marks the file that was there replaced, as PendingFile::Commit does.
inline void ReplaceIndexWith(const std::string& path,
                             const std::function<void(const std::string&)>& make) {
  const std::string next = path + ".next";
  make(next);
  // Non-blocking: the old thing may be a FIFO (without a reader: ENXIO).
  const int old = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
  if (old >= 0) {
    const uint32_t one = 1;
    EXPECT_EQ(::pwrite(old, &one, sizeof one, offsetof(trel_nss_header, replaced)), 4);
    ::close(old);
  }
}

// Replaces the index with `bytes` through the daemon's own writer.
inline void ReplaceIndex(const std::string& path, const std::string& bytes) {
  ASSERT_FALSE(bytes.empty());
  base::Result<PendingFile> file = PendingFile::Write(path, bytes, nullptr);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->Commit().ok());
}

}  // namespace trel::nssindex::testing

#endif  // TREL_TESTS_NSS_REPLACE_INDEX_H_
