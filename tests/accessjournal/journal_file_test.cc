#include "accessjournal/journal_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"

namespace trel::accessjournal {
namespace {

using ::testing::HasSubstr;

TEST(JournalFile, AppendsWithMode0640) {
  testing::TempDir dir;
  const std::string path = dir.File("access.jsonl");
  const mode_t old = ::umask(022);
  ASSERT_TRUE(AppendToJournal(path, "{\"a\":1}\n").ok());
  ::umask(old);
  ASSERT_TRUE(AppendToJournal(path, "{\"b\":2}\n").ok());
  ASSERT_TRUE(AppendToJournal(path, "").ok());
  EXPECT_EQ(*base::ReadFile(path), "{\"a\":1}\n{\"b\":2}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(JournalFile, RefusesToGrowBeyondItsBound) {
  testing::TempDir dir;
  const std::string path = dir.File("access.jsonl");
  ASSERT_TRUE(AppendToJournal(path, "12345\n", 10).ok());
  base::Status full = AppendToJournal(path, "12345\n", 10);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().Text(),
            "access journal " + path + " is full (6 of 10 bytes); waiting for its rotation");
  EXPECT_EQ(*base::ReadFile(path), "12345\n") << "nothing of a refused append is written";
  // Once rotated (copytruncate empties it), appends go on.
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  ASSERT_TRUE(AppendToJournal(path, "12345\n", 10).ok());
  EXPECT_EQ(*base::ReadFile(path), "12345\n");
}

TEST(JournalFile, ReportsWhyItCannotWrite) {
  testing::TempDir dir;
  const std::string missing = dir.File("no/such/dir/access.jsonl");
  base::Status s = AppendToJournal(missing, "x\n");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Text(), HasSubstr("open " + missing));

  const std::string link = dir.File("link.jsonl");
  ASSERT_EQ(::symlink(dir.File("target").c_str(), link.c_str()), 0);
  ASSERT_FALSE(AppendToJournal(link, "x\n").ok());
  EXPECT_FALSE(base::ReadFile(dir.File("target")).ok()) << "a link is not followed";
}

}  // namespace
}  // namespace trel::accessjournal
