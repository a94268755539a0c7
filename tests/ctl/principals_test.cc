/*
 * Checks which login names are given a principal, based on a lookup index and the local passwd
 * file. The fixture builds a real index in a temporary directory, and the tests then change one
 * input at a time: the name asked for, the passwd file, or the index file's mode, owner, type or
 * contents. A name that is not served gives an empty result, while an unacceptable index gives an
 * error.
 */
#include "ctl/principals.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "nssindex/writer.h"
#include "support/temp_dir.h"

namespace trel::ctl {
namespace {

nssindex::Account User(std::string name, uint32_t uid) {
  nssindex::Account a;
  // The home path must be built before the name is moved from on the next line.
  a.home = "/home/" + name;
  a.name = std::move(name);
  a.uid = uid;
  a.gid = uid;
  a.shell = "/bin/bash";
  return a;
}

class PrincipalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.index = dir_.File("nss.db");
    paths_.passwd = dir_.File("passwd");
    // Expecting the test's own user as owner lets the tests run without root.
    paths_.owner = ::geteuid();
    // The host: root and a local dave. The server lists alice, and names
    // root and dave too, which the index leaves out.
    WriteFile(paths_.passwd,
              "root:x:0:0:root:/root:/bin/bash\ndave:x:1000:1000::/home/dave:/bin/sh\n");
    nssindex::HostAccounts host;
    host.user_names = {"root", "dave"};
    host.uids = {0, 1000};
    base::Result<nssindex::Index> index = nssindex::BuildIndex(
        {User("alice", 2001), User("root", 2002), User("dave", 2003), User("bob", 2004)}, {}, host);
    ASSERT_TRUE(index.ok());
    // The mode is set explicitly afterwards because the umask decides it at creation: with umask
    // 0002 the file would be 0664, which is refused.
    WriteFile(paths_.index, std::string(index->bytes()));
    ::chmod(paths_.index.c_str(), 0644);
  }

  static void WriteFile(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the caller goes on.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  // Folds the three outcomes into one string, so that a table can compare a name, "(none)" or an
  // error text.
  std::string Answer(const std::string& user) {
    base::Result<std::optional<std::string>> got = PrincipalFor(user, paths_);
    if (!got.ok()) return "error: " + got.error().Text();
    return got->value_or("(none)");
  }

  testing::TempDir dir_;
  PrincipalsPaths paths_;
};

TEST_F(PrincipalsTest, OnlyServedAccountsGetTheirName) {
  const struct {
    const char* user;
    const char* want;
  } cases[] = {
      {"alice", "alice"},    // served
      {"bob", "bob"},        // served
      {"root", "(none)"},    // a local account; the server's root is left out
      {"dave", "(none)"},    // the same for a local user
      {"nobody", "(none)"},  // nobody's
      {"alic", "(none)"},    // no prefix matches
      {"", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Answer(c.user), c.want) << c.user;
}

TEST_F(PrincipalsTest, AnAccountMadeLocalSinceTheSyncIsNotTheServices) {
  // The index is not rebuilt and still lists bob with uid 2004. The new passwd entry has uid 1001,
  // so the matching name alone is enough to withhold the principal.
  WriteFile(paths_.passwd, "root:x:0:0:root:/root:/bin/bash\nbob:x:1001:1001::/home/bob:/bin/sh\n");
  EXPECT_EQ(Answer("bob"), "(none)");
  EXPECT_EQ(Answer("alice"), "alice");
}

TEST_F(PrincipalsTest, AnIndexNobodyMayTrustServesNobody) {
  const std::string path = paths_.index;
  ::chmod(path.c_str(), 0664);
  EXPECT_EQ(Answer("alice"),
            "error: lookup index " + path + " is writable by group or others (mode 0664)");
  ::chmod(path.c_str(), 0646);
  EXPECT_EQ(Answer("alice"),
            "error: lookup index " + path + " is writable by group or others (mode 0646)");
  ::chmod(path.c_str(), 0644);
  // Moving the expected owner by one gives a mismatch without changing the file's owner, which
  // would need privileges. The mode is back at 0644, so only the owner check can fail.
  paths_.owner = ::geteuid() + 1;
  EXPECT_EQ(Answer("alice"), "error: lookup index " + path + " is not owned by root (uid " +
                                 std::to_string(::geteuid()) + ")");
  paths_.owner = ::geteuid();

  // A directory can be opened for reading like a file, so its type has to be checked separately.
  paths_.index = dir_.path();
  EXPECT_EQ(Answer("alice"), "error: lookup index " + dir_.path() + " is not a regular file");
  paths_.index = dir_.File("missing");
  EXPECT_EQ(Answer("alice"), "error: open " + paths_.index + ": no such file or directory");
  paths_.index = dir_.File("garbage");
  WriteFile(paths_.index, std::string(200, 'x'));
  EXPECT_EQ(Answer("alice"), "error: lookup index " + paths_.index + " is not valid");
}

}  // namespace
}  // namespace trel::ctl
