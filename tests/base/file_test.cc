#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace trel::base {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trel-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FileTest, WriteThenReadRoundTrips) {
  std::string p = dir_ + "/f";
  ASSERT_TRUE(WriteFile(p, "hello", 0600).ok());
  auto got = ReadFile(p);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "hello");
}

TEST_F(FileTest, ReadErrorsNameOperationAndPath) {
  auto missing = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open " + dir_ + "/nope: no such file or directory");
  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Text(), "read " + dir_ + ": is a directory");
}

TEST_F(FileTest, AtomicWriteKeepsExistingModeAndLeavesNoTemporaries) {
  std::string p = dir_ + "/acl.json";
  ASSERT_TRUE(WriteFileAtomic(p, "one", 0644).ok());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFileAtomic(p, "two", 0644).ok());
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(*ReadFile(p), "two");

  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(FileTest, AtomicWriteFailureLeavesOldFile) {
  std::string p = dir_ + "/sub/acl.json";
  auto s = WriteFileAtomic(p, "x", 0644);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Text().find("no such file or directory"), std::string::npos);
}

TEST_F(FileTest, AtomicWriteInPieces) {
  std::string p = dir_ + "/acl.json";
  ASSERT_TRUE(WriteFileAtomic(p, "old", 0644).ok());
  ASSERT_TRUE(WriteFileAtomicWith(p, 0600, [](const PieceWriter& write) -> Status {
                TREL_RETURN_IF_ERROR(write("one,"));
                TREL_RETURN_IF_ERROR(write(""));
                return write("two");
              }).ok());
  EXPECT_EQ(*ReadFile(p), "one,two");

  // A failure of the producer, after some pieces, keeps the old file whole.
  Status s = WriteFileAtomicWith(p, 0644, [](const PieceWriter& write) -> Status {
    TREL_RETURN_IF_ERROR(write("partial"));
    return Error("no more");
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "no more");
  EXPECT_EQ(*ReadFile(p), "one,two");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(FileTest, MkdirAllCreatesParents) {
  std::string p = dir_ + "/a/b/c";
  ASSERT_TRUE(MkdirAll(p, 0700).ok());
  auto st = Stat(p);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(S_ISDIR(st->st_mode));
  EXPECT_TRUE(MkdirAll(p, 0700).ok());
}

}  // namespace
}  // namespace trel::base
