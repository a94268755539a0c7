/*
 * Runs AppendToJournal against real files and checks both the status it returns and the bytes left
 * behind. The cases cover plain appends, the size bound, paths that must be refused, a last line
 * without its newline, and a disk that fills up during a write. A refused or failed append must
 * leave the journal as it was, so several tests read the file again after the error. The disk test
 * forks, because its mount must stay out of the test process.
 */
#include "accessjournal/journal_file.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace trel::accessjournal {
namespace {

using ::testing::HasSubstr;

TEST(JournalFile, AppendsWithMode0640) {
  testing::TempDir dir;
  const std::string path = dir.File("access.jsonl");
  // The mask makes the mode check meaningful: 0640 passes through 022 unchanged, while a file
  // created with 0666 would end up as 0644. The umask belongs to the whole process, so the old one
  // is put back.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(AppendToJournal(path, "{\"a\":1}\n").ok());
  ::umask(old);
  ASSERT_TRUE(AppendToJournal(path, "{\"b\":2}\n").ok());
  ASSERT_TRUE(AppendToJournal(path, "").ok());
  EXPECT_EQ(*base::ReadFile(path), "{\"a\":1}\n{\"b\":2}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 drops the file type bits but keeps setuid, setgid and sticky, so a stray one of
  // those fails too.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(JournalFile, RefusesToGrowBeyondItsBound) {
  testing::TempDir dir;
  const std::string path = dir.File("access.jsonl");
  ASSERT_TRUE(AppendToJournal(path, "12345\n", 10).ok());
  // The file holds 6 bytes and 6 more would make 12, over the bound of 10. The message gives the
  // present size, not the size the append would have reached.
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

  // The target does not exist. An open that followed the link with O_CREAT would create it, so the
  // failed read below shows that the link was not followed.
  const std::string link = dir.File("link.jsonl");
  ASSERT_EQ(::symlink(dir.File("target").c_str(), link.c_str()), 0);
  ASSERT_FALSE(AppendToJournal(link, "x\n").ok());
  EXPECT_FALSE(base::ReadFile(dir.File("target")).ok()) << "a link is not followed";
}

TEST(JournalFile, RefusesWhatIsNotARegularFileOfOneLink) {
  testing::TempDir dir;
  // A FIFO: the open would wait for a reader for ever without O_NONBLOCK.
  const std::string fifo = dir.File("fifo.jsonl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A write-only, nonblocking open of a FIFO without a reader fails with ENXIO, yet the error must
  // still name the kind of file.
  base::Status s = AppendToJournal(fifo, "x\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "refusing access journal " + fifo + ": not a regular file");

  // A hard link to another file: the lines would land in that file.
  const std::string other = dir.File("other");
  ASSERT_TRUE(base::WriteFile(other, "secret\n", 0600).ok());
  const std::string linked = dir.File("linked.jsonl");
  ASSERT_EQ(::link(other.c_str(), linked.c_str()), 0);
  s = AppendToJournal(linked, "x\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "refusing access journal " + linked + ": it has 2 hard links");
  // Both names share one inode, so reading through the other name would show any byte written by
  // way of the link.
  EXPECT_EQ(*base::ReadFile(other), "secret\n");

  const std::string link = dir.File("symlink.jsonl");
  ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
  s = AppendToJournal(link, "x\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "refusing access journal " + link + ": it is a symbolic link");
}

TEST(JournalFile, StartsOnAFreshLineAfterATornOne) {
  testing::TempDir dir;
  const std::string path = dir.File("access.jsonl");
  ASSERT_TRUE(base::WriteFile(path, "{\"a\":1}\n{\"torn\":", 0640).ok());
  // The file ends inside a record. A newline has to go in first, or the new record would be joined
  // to the fragment and both would be unreadable.
  ASSERT_TRUE(AppendToJournal(path, "{\"b\":2}\n").ok());
  EXPECT_EQ(*base::ReadFile(path), "{\"a\":1}\n{\"torn\":\n{\"b\":2}\n");
  // The newline counts against the bound like the record.
  ASSERT_TRUE(base::WriteFile(path, "1234", 0640).ok());
  // 4 bytes, the added newline and 6 more make 11, over the bound of 10. The next append makes 4 +
  // 1 + 5 = 10, which fits, so the bound itself is allowed. The final content also shows that the
  // refused append left no newline behind.
  EXPECT_FALSE(AppendToJournal(path, "12345\n", 10).ok());
  ASSERT_TRUE(AppendToJournal(path, "1234\n", 10).ok());
  EXPECT_EQ(*base::ReadFile(path), "1234\n1234\n");
}

// A full file system: a small tmpfs mounted in a mount namespace of a child
// process, filled up so that an append runs out of space part-way.
TEST(JournalFile, AFullDiskLeavesNoPartOfARecord) {
  testing::TempDir dir;
  const std::string mnt = dir.File("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  // The report lies beside the mount point, not under it, since the parent cannot see the child's
  // tmpfs. The child writes its results there as words because a gtest failure recorded in the
  // child would be lost to the parent.
  const std::string report = dir.File("report");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit 77: no mount namespace here (not root); the test is skipped.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", mnt.c_str(), "tmpfs", 0, "size=16k") != 0) {
      ::_exit(77);
    }
    const std::string path = mnt + "/access.jsonl";
    std::string out;
    const std::string first = "{\"first\":1}\n";
    out += AppendToJournal(path, first).ok() ? "ok\n" : "fail\n";
    // Every page but the journal's own taken by a filler.
    const std::string filler = mnt + "/filler";
    {
      // An unlinked file keeps its space while a descriptor is open, so this one is confined to
      // the block; the later unlink can then free the pages.
      base::UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT, 0600));
      const std::string block(4096, 'f');
      while (::write(fd.get(), block.data(), block.size()) > 0) {
      }
    }
    // Larger than what is left of the journal's page: cut short.
    const std::string big = "{\"big\":\"" + std::string(6000, 'x') + "\"}\n";
    // With 4096-byte pages, the journal's 12 bytes leave 4084 in its page, and the record needs
    // 6011. Part of it can be written before space runs out, and that part has to be removed
    // again.
    base::Status full = AppendToJournal(path, big);
    out += full.ok() ? "ok\n" : full.error().Text() + "\n";
    base::Result<std::string> after_full = base::ReadFile(path);
    out += after_full.ok() && *after_full == first ? "cut back\n" : "torn\n";
    ::unlink(filler.c_str());
    out += AppendToJournal(path, big).ok() ? "ok\n" : "fail\n";
    base::Result<std::string> last = base::ReadFile(path);
    out += last.ok() && *last == first + big ? "whole\n" : "not whole\n";
    ::_exit(base::WriteFile(report, out, 0600).ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status means something only after a normal exit; a child killed by a signal stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a tmpfs";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(*base::ReadFile(report), "ok\nwrite " + mnt +
                                         "/access.jsonl: no space left on device\ncut back\nok\n"
                                         "whole\n");
}

}  // namespace
}  // namespace trel::accessjournal
