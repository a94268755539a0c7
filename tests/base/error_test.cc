/*
 * Checks that an Error's text joins its own message and those of its causes with colons, outermost
 * first. Errors from system calls put the operation and paths in front and the errno's words in a
 * cause of their own, in lower case. Find searches the same chain by kind.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace trel::base {
namespace {

TEST(Error, FullTextFollowsTheCauseChain) {
  Error e = Error::Wrap("error reading a", Error::Wrap("middle", Error("inner")));
  EXPECT_EQ(e.Text(), "error reading a: middle: inner");
  EXPECT_EQ(e.message(), "error reading a");
  EXPECT_EQ(e.Innermost().message(), "inner");
}

TEST(Error, OsErrorsCarryOperationPathAndErrno) {
  Error p = Error::Path("open", "/x", ENOENT);
  EXPECT_EQ(p.Text(), "open /x: no such file or directory");
  EXPECT_EQ(p.kind(), OsErrorKind::kPath);
  EXPECT_EQ(p.sys_errno(), ENOENT);
  EXPECT_EQ(p.cause()->Text(), "no such file or directory");

  Error l = Error::Link("rename", "/a", "/b", EACCES);
  EXPECT_EQ(l.Text(), "rename /a /b: permission denied");
  EXPECT_EQ(l.new_path(), "/b");

  Error s = Error::Syscall("socket", EMFILE);
  EXPECT_EQ(s.Text(), "socket: too many open files");
}

TEST(Error, FindLooksThroughWrappers) {
  Error e = Error::Wrap("outer", Error::Path("stat", "/y", ENOENT));
  ASSERT_NE(e.Find(OsErrorKind::kPath), nullptr);
  EXPECT_EQ(e.Find(OsErrorKind::kPath)->path(), "/y");
  // A kind that is nowhere in the chain gives null, so callers must test the pointer before using
  // it.
  EXPECT_EQ(e.Find(OsErrorKind::kLink), nullptr);
}

}  // namespace
}  // namespace trel::base
