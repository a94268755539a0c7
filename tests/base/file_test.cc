#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/temp_files.h"
#include "base/unique_fd.h"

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

// Files that are not regular fail at once instead of blocking; a file over
// the limit fails naming the limit; /proc files (size 0) read to their end.
TEST_F(FileTest, ReadRefusesWhatIsNotARegularFileAndBoundsTheSize) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir_ + "/big";
  ASSERT_TRUE(WriteFile(big, std::string(4097, 'x'), 0600).ok());
  const std::string exact = dir_ + "/exact";
  ASSERT_TRUE(WriteFile(exact, std::string(4096, 'x'), 0600).ok());

  struct Case {
    std::string path;
    size_t limit;
    std::string want_error;  // empty: the read succeeds
  } cases[] = {
      {fifo, kConfigFileLimit, "open " + fifo + ": not a regular file"},
      {"/dev/null", kConfigFileLimit, "open /dev/null: not a regular file"},
      {big, kSystemFileLimit, "read " + big + ": file is larger than the 4 KiB limit"},
      {big, kConfigFileLimit, ""},
      {exact, kSystemFileLimit, ""},
      {"/proc/self/stat", kSystemFileLimit, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadFile(c.path, c.limit);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_FALSE(got->empty());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.want_error);
      EXPECT_EQ(got.error().Find(OsErrorKind::kPath)->path(), c.path);
    }
  }
}

// A /proc file reports size 0, so only the bytes actually read can show it is
// over the limit.
TEST_F(FileTest, ReadBoundsFilesThatReportNoSize) {
  auto got = ReadFile("/proc/self/maps", 16);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "read /proc/self/maps: file is larger than the 16 bytes limit");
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

// Whatever stands at the path other than the file itself (a link planted by
// another user, to a file of theirs or to one they want the writer to hand
// them) is replaced, never followed: the new file gets the mode asked for and
// the writer's owner, and what the link named is left as it was. Running as
// root, the foreign file belongs to another uid, as a planted link's target
// would.
TEST_F(FileTest, AtomicWriteNeverFollowsWhatStandsAtThePath) {
  const bool root = ::geteuid() == 0;
  constexpr uid_t kOtherUid = 4242;
  struct Case {
    const char* name;
    // Makes `path` point at (or share) `victim`, which exists.
    void (*plant)(const std::string& path, const std::string& victim);
  } cases[] = {
      {"symbolic link",
       [](const std::string& path, const std::string& victim) {
         ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
       }},
      {"hard link",
       [](const std::string& path, const std::string& victim) {
         ASSERT_EQ(::link(victim.c_str(), path.c_str()), 0);
       }},
      {"link to a link",
       [](const std::string& path, const std::string& victim) {
         const std::string hop = path + ".hop";
         ASSERT_EQ(::symlink(victim.c_str(), hop.c_str()), 0);
         ASSERT_EQ(::symlink(hop.c_str(), path.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir_ + "/" + std::to_string(&c - cases);
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    const std::string victim = sub + "/victim";
    ASSERT_TRUE(WriteFile(victim, "theirs", 0640).ok());
    ASSERT_EQ(::chmod(victim.c_str(), 0640), 0);
    if (root) {
      ASSERT_EQ(::chown(victim.c_str(), kOtherUid, kOtherUid), 0);
    }
    const std::string path = sub + "/state.json";
    c.plant(path, victim);

    ASSERT_TRUE(WriteFileAtomic(path, "ours", 0600).ok());

    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, ::getegid());
    EXPECT_EQ(*ReadFile(path), "ours");
    ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
    EXPECT_EQ(*ReadFile(victim), "theirs");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
      EXPECT_EQ(st.st_uid, kOtherUid);
    }
  }
  // A dangling link is replaced as well, and creates nothing where it points.
  const std::string dangling = dir_ + "/dangling";
  ASSERT_EQ(::symlink((dir_ + "/made").c_str(), dangling.c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(dangling, "ours", 0644).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(dangling.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(Stat(dir_ + "/made").ok());
}

// The file itself keeps its owner through a replacement (root only: no one
// else can give a file away).
TEST_F(FileTest, AtomicWriteKeepsTheOwnerOfTheFileItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a file for another uid";
  const std::string path = dir_ + "/acl.json";
  ASSERT_TRUE(WriteFile(path, "old", 0640).ok());
  ASSERT_EQ(::chown(path.c_str(), 4242, 4243), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4243u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileTest, UnsafeDirectoriesAreThoseOthersCanWriteOrOwn) {
  const bool root = ::geteuid() == 0;
  struct Case {
    mode_t mode;
    uid_t owner;       // 0: left as made (the test's own user)
    std::string want;  // after "unsafe directory <dir> for <dir>/f: "; empty: safe
  } cases[] = {
      {0755, 0, ""},
      {0700, 0, ""},
      {01755, 0, ""},
      {0775, 0, "writable by group or others (mode 0775)"},
      {0757, 0, "writable by group or others (mode 0757)"},
      {01777, 0, "writable by group or others (mode 1777)"},
      {0755, 4242, "owned by uid 4242"},
  };
  for (const Case& c : cases) {
    if (c.owner != 0 && !root) continue;
    const std::string sub = dir_ + "/" + std::to_string(&c - cases);
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(sub.c_str(), c.mode), 0);
    if (c.owner != 0) {
      ASSERT_EQ(::chown(sub.c_str(), c.owner, c.owner), 0);
    }
    const std::string path = sub + "/f";
    SCOPED_TRACE(path);
    std::optional<std::string> got = UnsafeDirectoryWarning(path);
    if (c.want.empty()) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, "unsafe directory " + sub + " for " + path + ": " + c.want);
    }
  }
  EXPECT_EQ(UnsafeDirectoryWarning(dir_ + "/missing/f"), std::nullopt);
}

// The two phases: nothing changes at the path before Commit; a replacement
// dropped before it leaves no trace; moving one keeps its file; Commit keeps
// the replaced file's mode; the temporary file's name has the pattern that
// RemoveStaleTempFiles knows.
TEST_F(FileTest, ReplacementChangesThePathOnlyOnCommit) {
  const std::string p = dir_ + "/nss.db";
  ASSERT_TRUE(WriteFile(p, "old", 0600).ok());
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  auto entries = [this] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename());
    }
    return names;
  };
  {
    Result<FileReplacement> dropped = FileReplacement::Begin(p, 0644);
    ASSERT_TRUE(dropped.ok()) << dropped.error().Text();
    ASSERT_TRUE(dropped->Write("new").ok());
    EXPECT_TRUE(IsTempNameOf("nss.db", dropped->temp_path().substr(dir_.size() + 1)));
    EXPECT_EQ(entries().size(), 2u);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"nss.db"});
  EXPECT_EQ(*ReadFile(p), "old");

  Result<FileReplacement> begun = FileReplacement::Begin(p, 0644);
  ASSERT_TRUE(begun.ok());
  FileReplacement file = std::move(begun).value();
  ASSERT_TRUE(file.Write("n").ok());
  ASSERT_TRUE(file.Write("").ok());
  ASSERT_TRUE(file.Write("ew").ok());
  file.StartWriteback();
  EXPECT_EQ(*ReadFile(p), "old");
  ASSERT_TRUE(file.Commit().ok());
  EXPECT_EQ(*ReadFile(p), "new");
  EXPECT_EQ(Stat(p)->st_mode & 07777, 0640u);
  EXPECT_EQ(entries(), std::vector<std::string>{"nss.db"});
}

// Begin's and Commit's failures name the operation and the path, and leave
// the old file as it was.
TEST_F(FileTest, ReplacementErrorsNameTheirPaths) {
  Result<FileReplacement> missing = FileReplacement::Begin(dir_ + "/no/f", 0644);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Text(), ::testing::MatchesRegex("open " + dir_ +
                                                              "/no/\\.f\\.tmp-[0-9a-z]{10}: "
                                                              "no such file or directory"));

  // A TempFiles abandoned meanwhile (a daemon told to stop) fails the rename.
  const std::string p = dir_ + "/acl.json";
  ASSERT_TRUE(WriteFile(p, "old", 0644).ok());
  TempFiles temps;
  Result<FileReplacement> file = FileReplacement::Begin(p, 0644, &temps);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->Write("new").ok());
  const std::string tmp = file->temp_path();
  EXPECT_EQ(temps.Abandon(), std::vector<std::string>{tmp});
  Status s = file->Commit();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "rename " + tmp + " " + p + ": operation canceled");
  EXPECT_EQ(*ReadFile(p), "old");
}

TEST_F(FileTest, WriteAllWritesEverythingOrNamesThePath) {
  const std::string p = dir_ + "/f";
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  const std::string big(3 << 20, 'x');  // more than one write may take
  ASSERT_TRUE(WriteAll(fd.get(), big, p).ok());
  ASSERT_TRUE(WriteAll(fd.get(), "", p).ok());
  EXPECT_EQ(ReadFile(p)->size(), big.size());

  UniqueFd read_only(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  Status s = WriteAll(read_only.get(), "x", "the file");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "write the file: bad file descriptor");
  EXPECT_EQ(s.error().sys_errno(), EBADF);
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
