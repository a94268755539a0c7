/*
 * Pins the exact texts that the error helpers produce and checks that shortening a text loses
 * nothing from the chain of causes beneath it. Flag errors are built from strings alone and have
 * no cause. Wrap and FileError take an optional error: an empty one stays empty, and a real one
 * becomes a new error whose text is short but whose causes can still be searched for an errno or a
 * path.
 */
#include "errs/errs.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/test_certs.h"

namespace trel::errs {
namespace {

using base::Error;

// The value picks the opening words: an empty one is "missing", while "a=" is not empty and so is
// "invalid" and quoted. Empty options drop the whole "; options are" part.
TEST(InvalidFlagValue, Texts) {
  struct Case {
    const char* name;
    const char* value;
    const char* options;
    const char* want;
  } cases[] = {
      {"tag", "", "", "missing value for flag '--tag'"},
      {"tag", "a=", "", "invalid value 'a=' for flag '--tag'"},
      {"mode", "z", "x, y", "invalid value 'z' for flag '--mode'; options are x, y"},
      {"mode", "", "x, y", "missing value for flag '--mode'; options are x, y"},
  };
  for (const auto& c : cases) {
    const Error e = InvalidFlagValue(c.name, c.value, c.options);
    EXPECT_EQ(e.Text(), c.want);
    EXPECT_EQ(e.cause(), nullptr);
  }
}

TEST(InvalidFlagValueMsg, ExtraMessageIsAppendedAsIs) {
  EXPECT_EQ(InvalidFlagValueMsg("tag", "a", "must be key=value").Text(),
            "invalid value 'a' for flag '--tag'; must be key=value");
  // An empty extra message must not leave a dangling "; " at the end.
  EXPECT_EQ(InvalidFlagValueMsg("tag", "", "").Text(), "missing value for flag '--tag'");
}

// The text is cut at its last colon and the rest is trimmed: "a: b: c:  spaced out \n" gives
// "spaced out". A text that ends in a colon leaves nothing, so only "m: " remains.
TEST(Wrap, ShowsOnlyTheLastSegmentAndKeepsTheChain) {
  struct Case {
    Error err;
    const char* message;
    const char* want;
  } cases[] = {
      {Error("decode a.json: unexpected end of input"), "unexpected error on a.json",
       "unexpected error on a.json: unexpected end of input"},
      {Error::Wrap("outer", Error::Wrap("middle", Error("inner"))), "m", "m: inner"},
      {Error("a: b: c:  spaced out \n"), "m", "m: spaced out"},
      {Error("ends in a colon:"), "m", "m: "},
      {Error("no colon at all"), "m", "m: no colon at all"},
      {Error::Wrap("time", Error("at 10:30")), "m", "m: 30"},  // a colon inside a message
  };
  for (const auto& c : cases) {
    auto got = Wrap(c.err, c.message);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Text(), c.want);
    ASSERT_NE(got->cause(), nullptr);
    // The innermost message is compared with the original's, because the new text alone could not
    // show that the causes survived the cut.
    EXPECT_EQ(got->Innermost().message(), c.err.Innermost().message()) << c.want;
  }
}

TEST(Wrap, OperatingSystemErrorStaysInTheChain) {
  auto got = Wrap(Error::Wrap("reading", Error::Path("open", "/etc/x", ENOENT)), "m");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Text(), "m: no such file or directory");
  EXPECT_EQ(got->sys_errno(), ENOENT);
  const Error* path = got->Find(base::OsErrorKind::kPath);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->path(), "/etc/x");
  // Wrapped again, the shortened text stays short.
  EXPECT_EQ(Error::Wrap("outer", *got).Text(), "outer: m: no such file or directory");
}

// With no colon nothing is cut off, so the errno must sit on the direct cause and not somewhere
// deeper.
TEST(Wrap, WithoutColonTheBaseIsTheOriginalError) {
  auto got = Wrap(Error::Errno(ENOENT), "m");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->cause()->sys_errno(), ENOENT);
}

TEST(NoError, GivesNoError) {
  EXPECT_FALSE(Wrap(std::nullopt, "m").has_value());
  EXPECT_FALSE(FileError(std::nullopt, "a.json").has_value());
}

TEST(FileError, OperatingSystemErrorsFromTheChain) {
  struct Case {
    Error err;
    const char* want;
  } cases[] = {
      {Error::Path("open", "/etc/x", EACCES), "open /etc/x failed: permission denied"},
      {Error::Wrap("error reading config",
                   Error::Wrap("outer", Error::Path("stat", "/a b", ENOENT))),
       "stat /a b failed: no such file or directory"},
      {Error::Link("rename", "/a.tmp", "/a", EXDEV),
       "rename /a.tmp /a failed: invalid cross-device link"},
      {Error::Wrap("x", Error::Syscall("socket", EMFILE)), "socket failed: too many open files"},
  };
  for (const auto& c : cases) {
    // The file name passed here appears in no expected text: an errno error in the chain supplies
    // its own operation and paths, and outer messages are dropped.
    auto got = FileError(c.err, "ignored.json");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Text(), c.want);
    ASSERT_NE(got->cause(), nullptr);
    EXPECT_NE(got->cause()->sys_errno(), 0);  // the errno error is the cause
  }
}

TEST(FileError, RealReadFailures) {
  testing::TempDir dir;
  // The name is only joined to the directory and no file is created, so opening it fails with
  // ENOENT.
  const std::string missing = dir.Join("missing.json");
  auto read = base::ReadFile(missing);
  ASSERT_FALSE(read.ok());
  auto got = FileError(read.error(), "defaults.json");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Text(), "open " + missing + " failed: no such file or directory");
  EXPECT_EQ(got->cause()->sys_errno(), ENOENT);

  // A directory can be opened for reading, and only the read itself fails, which is why the text
  // starts with "read" and not "open".
  auto dir_read = base::ReadFile(dir.path());
  ASSERT_FALSE(dir_read.ok());
  EXPECT_EQ(FileError(dir_read.error(), "x")->Text(),
            "read " + dir.path() + " failed: is a directory");
}

// No errno is in this chain, so the given file name is used and the text is shortened as Wrap does
// it: "decode" goes and the part after the colon stays.
TEST(FileError, OtherErrorsAreWrappedWithTheFileName) {
  auto got = FileError(Error("decode: invalid character 'x'"), "a.json");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Text(), "unexpected error on a.json: invalid character 'x'");
}

}  // namespace
}  // namespace trel::errs
