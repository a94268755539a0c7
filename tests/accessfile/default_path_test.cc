/*
 * Checks that the default access-file path follows TREL_SSH_METADATA and falls back to a fixed
 * path when the variable is unset or empty.
 */
#include "accessfile/default_path.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace trel::accessfile {
namespace {

TEST(DefaultPath, IsSetFromTheEnvironmentAtStart) {
  // Nothing changed the environment since start-up, so both read it alike.
  EXPECT_EQ(DefaultPath, DefaultPathFromEnvironment());
}

TEST(DefaultPath, EnvironmentOverridesOnlyWhenNotEmpty) {
  const char* saved = std::getenv("TREL_SSH_METADATA");
  // Copied out because the changes below may invalidate getenv's pointer; after them `saved` is
  // only compared with null, to tell unset from empty.
  std::string restore = saved != nullptr ? saved : "";

  ::unsetenv("TREL_SSH_METADATA");
  EXPECT_EQ(DefaultPathFromEnvironment(), "/etc/trel-ssh-acl.json");
  ::setenv("TREL_SSH_METADATA", "", 1);
  EXPECT_EQ(DefaultPathFromEnvironment(), "/etc/trel-ssh-acl.json");
  ::setenv("TREL_SSH_METADATA", "/run/acl.json", 1);
  EXPECT_EQ(DefaultPathFromEnvironment(), "/run/acl.json");

  if (saved != nullptr) {
    ::setenv("TREL_SSH_METADATA", restore.c_str(), 1);
  } else {
    ::unsetenv("TREL_SSH_METADATA");
  }
}

}  // namespace
}  // namespace trel::accessfile
