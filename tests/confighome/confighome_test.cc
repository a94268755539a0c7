/*
 * Pins down how the home and base directories are resolved from HOME, TRELPATH, the user database
 * and the host's configuration home, and which file paths follow from them. The resolution happens
 * once and is then kept, so a test prepares its environment before the first accessor call, and
 * the loops call ResetForTesting ahead of each case. That function also takes substitutes: the
 * first argument replaces the home directory from the user database, the second the host's
 * configuration home.
 */
#include "confighome/confighome.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "support/test_certs.h"
#include "home_env.h"

namespace trel::confighome {
namespace {

using HomeTest = HomeEnvTest;

// A TRELPATH that is not empty is the base itself, with no .trel appended. Both variables are
// cleaned as paths: "/etc/x/../y/" gives "/etc/y" and "/home//u/" gives "/home/u".
TEST_F(HomeTest, BaseDirectoryFromHomeAndTrelPath) {
  struct Case {
    const char* home;
    std::optional<std::string> trelpath;
    const char* want_home;
    const char* want_base;
  } cases[] = {
      {"/home/u", std::nullopt, "/home/u", "/home/u/.trel"},
      {"/home/u", "", "/home/u", "/home/u/.trel"},  // empty counts as unset
      {"/home//u/", std::nullopt, "/home/u", "/home/u/.trel"},
      {"/home/u", "/etc/x/../y/", "/home/u", "/etc/y"},
      {"/home/u", "~/cfg", "/home/u", "~/cfg"},  // no tilde expansion, stays relative
      {"/home/u", "rel/./dir/", "/home/u", "rel/dir"},
  };
  for (const auto& c : cases) {
    ResetForTesting();
    Set("HOME", c.home);
    Set("TRELPATH", c.trelpath);
    EXPECT_EQ(BaseDir(), c.want_base) << c.home << " " << c.trelpath.value_or("(unset)");
    EXPECT_EQ(HomeDir(), c.want_home);
    EXPECT_FALSE(InitError().has_value());
  }
}

// The host's configuration home stands in only where the user has neither
// TRELPATH nor ~/.trel, and only when it exists.
TEST_F(HomeTest, SystemHomeWhenTheUserHasNone) {
  trel::testing::TempDir dir;
  const std::string system = dir.Join("etc-trel");
  const std::string with_trel = dir.Join("with");
  ASSERT_TRUE(base::MkdirAll(system, 0755).ok());
  ASSERT_TRUE(base::MkdirAll(with_trel + "/.trel", 0700).ok());
  struct Case {
    const char* name;
    std::string home;
    std::optional<std::string> trelpath;
    std::string system_home;
    std::string want;
  } cases[] = {
      {"no ~/.trel", dir.Join("without"), std::nullopt, system, system},
      {"empty TRELPATH counts as unset", dir.Join("without"), "", system, system},
      {"~/.trel exists", with_trel, std::nullopt, system, with_trel + "/.trel"},
      {"TRELPATH set", dir.Join("without"), "/srv/trel", system, "/srv/trel"},
      {"no system home either", dir.Join("without"), std::nullopt, dir.Join("none"),
       dir.Join("without/.trel")},
      {"system home is a file", dir.Join("without"), std::nullopt, with_trel + "/f",
       dir.Join("without/.trel")},
  };
  // The last case needs a regular file where a directory is expected: the path exists, yet the
  // base still falls back to ~/.trel.
  trel::testing::WriteTestFile(with_trel + "/f", "");
  for (const auto& c : cases) {
    ResetForTesting(std::nullopt, c.system_home);
    Set("HOME", c.home);
    Set("TRELPATH", c.trelpath);
    EXPECT_EQ(BaseDir(), c.want) << c.name;
    EXPECT_EQ(DefaultsFile(), c.want + "/config/defaults.json") << c.name;
    EXPECT_EQ(HomeDir(), c.home) << c.name;
  }
}

// No context is current here, so these paths hang directly under the base directory.
TEST_F(HomeTest, VintagePathAccessors) {
  Set("HOME", "/home/u");
  Set("TRELPATH", std::nullopt);
  EXPECT_EQ(Path(), "/home/u/.trel");
  EXPECT_EQ(DefaultsFile(), "/home/u/.trel/config/defaults.json");
  EXPECT_EQ(IdentityFile(), "/home/u/.trel/config/identity.json");
  EXPECT_EQ(IdentityPath(), "/home/u/.trel/identity");
  EXPECT_EQ(CurrentContextFile(), "/home/u/.trel/current-context.json");
}

TEST_F(HomeTest, LaterEnvironmentChangesAreIgnored) {
  Set("HOME", "/home/u");
  Set("TRELPATH", "/first");
  // This first call fixes both directories. HomeDir is asked only after the change below and still
  // gives /home/u, so the two are resolved together and not each on first use.
  EXPECT_EQ(DefaultsFile(), "/first/config/defaults.json");
  Set("HOME", "/home/other");
  Set("TRELPATH", "/second");
  EXPECT_EQ(BaseDir(), "/first");
  EXPECT_EQ(HomeDir(), "/home/u");
  EXPECT_EQ(IdentityFile(), "/first/config/identity.json");
}

TEST_F(HomeTest, EmptyHomeFallsBackToTheUserDatabase) {
  // The trailing slash is cleaned away just as it is for HOME.
  ResetForTesting("/var/lib/svc/");
  Set("HOME", "");
  Set("TRELPATH", std::nullopt);
  EXPECT_EQ(HomeDir(), "/var/lib/svc");
  EXPECT_EQ(BaseDir(), "/var/lib/svc/.trel");
  EXPECT_FALSE(InitError().has_value());
}

TEST_F(HomeTest, UnsetHomeReadsTheRealUserDatabase) {
  Set("HOME", std::nullopt);
  Set("TRELPATH", "/etc/trel");
  struct passwd* pw = getpwuid(getuid());
  // An account without a usable entry has no home directory at all. The recorded error is then the
  // right outcome, and the path checks do not apply.
  if (pw == nullptr || pw->pw_dir == nullptr || *pw->pw_dir == '\0') {
    EXPECT_TRUE(InitError().has_value());
    return;
  }
  EXPECT_EQ(HomeDir(), base::CleanPath(pw->pw_dir));
  EXPECT_EQ(BaseDir(), "/etc/trel");
}

TEST_F(HomeTest, NoHomeDirectoryRecordsTheErrorAndLeavesPathsRelative) {
  ResetForTesting("");  // the user database gives nothing
  Set("HOME", "");
  Set("TRELPATH", "/etc/trel");  // not used without a home directory
  ASSERT_TRUE(InitError().has_value());
  EXPECT_EQ(InitError()->Text(),
            "error obtaining home directory, please define environment variable HOME");
  EXPECT_EQ(BaseDir(), "");
  EXPECT_EQ(HomeDir(), "");
  EXPECT_EQ(Path(), "");
  // Joining onto an empty base adds no leading slash, so the result is relative to the working
  // directory and does not point at the filesystem root.
  EXPECT_EQ(DefaultsFile(), "config/defaults.json");
  EXPECT_EQ(IdentityPath(), "identity");
  EXPECT_EQ(CurrentContextFile(), "current-context.json");
}

}  // namespace
}  // namespace trel::confighome
