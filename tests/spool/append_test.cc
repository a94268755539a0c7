/*
 * Exercises Append, which adds one session record to a spool file, in the temporary directory of
 * the SpoolTest fixture. Tests write numbered records made by Rec() and read them back with
 * Records() or Content(), so loss, reordering and mixing of lines all show. Beyond the plain case
 * they cover a line cut short by a crash, foreign objects in place of the file or directory, a
 * spool at its limit, several threads at once, and a record that is too long.
 */
#include "spool/append.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "spool/place.h"
#include "spool_fixture.h"

namespace trel::spool {
namespace {

using testing::Rec;
using testing::SpoolTest;

using AppendTest = SpoolTest;

TEST_F(AppendTest, CreatesTheSpoolRootOnlyAndAppendsInOrder) {
  for (int i = 0; i < 3; ++i) {
    auto a = Append(Dir(), Rec(i));
    ASSERT_TRUE(a.ok()) << a.error().Text();
    EXPECT_EQ(a->file, File());
    EXPECT_EQ(a->dropped, 0u);
  }
  EXPECT_EQ(Records(), (std::vector<Record>{Rec(0), Rec(1), Rec(2)}));
  // Neither the directory nor the file existed before, so these are the modes Append itself gives:
  // access for the owner alone.
  EXPECT_EQ(base::Stat(Dir())->st_mode & 07777, 0700u);
  EXPECT_EQ(base::Stat(File())->st_mode & 07777, 0600u);
}

TEST_F(AppendTest, ATornLastLineIsLeftOnItsOwnLine) {
  const std::string first = FormatRecord(Rec(0));
  // The fragment has 20 bytes and no newline, so a plain append would glue the new record to it
  // and spoil both.
  Write(first + first.substr(0, 20));  // a crash in the middle of the second append
  ASSERT_TRUE(Append(Dir(), Rec(1)).ok());
  const std::string data = Content();
  const Lines lines = SplitLines(data);
  // The whole first record, the fragment, now ended by a newline, and the new record. The fragment
  // is kept but does not parse.
  ASSERT_EQ(lines.complete.size(), 3u) << data;
  EXPECT_FALSE(ParseRecord(lines.complete[1]).ok());
  EXPECT_EQ(*ParseRecord(lines.complete[2]), Rec(1));
}

// Whatever stands in the place of the directory or the file, when not the
// spool's own, is refused: nothing is written through it.
TEST_F(AppendTest, RefusesWhatIsNotTheSpoolsOwn) {
  const std::string other = tmp_.Join("elsewhere");
  ASSERT_TRUE(base::WriteFile(other, "", 0600).ok());
  struct Case {
    const char* name;
    // Puts the obstacle in place. An ASSERT inside leaves only the function object, not the test.
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"file is a symlink", [&] { ASSERT_EQ(::symlink(other.c_str(), File().c_str()), 0); },
       "refusing spool file " + File() + ": it is a symbolic link"},
      {"file is a FIFO", [&] { ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0); },
       "refusing spool file " + File() + ": not a regular file"},
      {"file is another user's",
       [&] {
         ASSERT_TRUE(base::WriteFile(File(), "", 0600).ok());
         // A group of -1 leaves the group as it is, so only the owner changes.
         ASSERT_EQ(::chown(File().c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
       },
       "refusing spool file " + File() + ": owned by uid " + std::to_string(::geteuid() + 1) +
           ", not " + std::to_string(::geteuid())},
      {"file has another link",
       [&] {
         ASSERT_TRUE(base::WriteFile(File(), "", 0600).ok());
         ASSERT_EQ(::link(File().c_str(), tmp_.Join("hard").c_str()), 0);
       },
       "refusing spool file " + File() + ": it has 2 hard links"},
      {"directory writable by others", [&] { ASSERT_EQ(::chmod(Dir().c_str(), 0777), 0); },
       "refusing spool directory " + Dir() + ": writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root may give a file to another user, so this case is skipped for anyone else.
    if (std::string(c.name) == "file is another user's" && ::geteuid() != 0) continue;
    // Brings the directory back to mode 0700 with no spool file or hard link in it, so that one
    // case's obstacle cannot cause the next one's error.
    ASSERT_TRUE(base::MkdirAll(Dir(), 0700).ok());
    ASSERT_EQ(::chmod(Dir().c_str(), 0700), 0);
    ::unlink(File().c_str());
    ::unlink(tmp_.Join("hard").c_str());
    c.make();
    auto a = Append(Dir(), Rec(0));
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().Text(), c.error);
  }
  EXPECT_EQ(*base::ReadFile(other), "");

  // The last case left the directory at 0777. Without this, the refusal could be for the mode and
  // not for the link.
  ASSERT_EQ(::chmod(Dir().c_str(), 0700), 0);
  const std::string linked = tmp_.Join("linked");
  ASSERT_EQ(::symlink(Dir().c_str(), linked.c_str()), 0);
  auto a = Append(linked, Rec(0));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Text(), "refusing spool directory " + linked + ": it is a symbolic link");
}

TEST_F(AppendTest, AFullSpoolDropsItsOldestRecordsAtOnce) {
  struct Case {
    const char* name;
    Limits limits;
    // Twenty records fill the spool, and the next makes 21, of which 18 stay, so 3 go. In bytes,
    // the bound is 20 * 76 = 1520, and 90% of that is 1368, exactly 18 lines.
    size_t dropped;
  } cases[] = {
      // 90% of 20 records is 18: 17 old ones stay beside the new one.
      {"record bound", {.max_records = 20, .max_bytes = 1 << 20}, 3},
      // Each line is 76 bytes: 90% of 20 lines' worth holds 18 of them.
      {"byte bound", {.max_records = 1000, .max_bytes = 20 * 76}, 3},
  };
  // The byte bound depends on this length. Numbers run from 10 to 31 so that they have two digits
  // throughout and the lines stay equally long.
  ASSERT_EQ(FormatRecord(Rec(10)).size(), 76u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(File().c_str());
    for (int i = 10; i < 30; ++i) {
      auto a = Append(Dir(), Rec(i), c.limits);
      ASSERT_TRUE(a.ok()) << a.error().Text();
      // The twentieth record still fits, so reaching the bound exactly drops nothing.
      ASSERT_EQ(a->dropped, 0u) << i;
    }
    auto a = Append(Dir(), Rec(30), c.limits);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    EXPECT_EQ(a->dropped, c.dropped);
    std::vector<Record> want;
    // With 3 dropped this runs from 13 to 30: 18 records, the new one last.
    for (int i = 10 + static_cast<int>(c.dropped); i <= 30; ++i) want.push_back(Rec(i));
    EXPECT_EQ(Records(), want);
    // The next one has room again.
    a = Append(Dir(), Rec(31), c.limits);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    EXPECT_EQ(a->dropped, 0u);
  }
}

// A full spool's rewrite records its temporary file where it is told: once
// the owner has abandoned its files (a stop), the rewrite fails and leaves
// the spool as it was, with nothing beside it.
TEST_F(AppendTest, ARewriteRecordsItsTemporaryFile) {
  const Limits limits{.max_records = 20, .max_bytes = 1 << 20};
  std::vector<Record> want;
  for (int i = 10; i < 30; ++i) {
    ASSERT_TRUE(Append(Dir(), Rec(i), limits).ok());
    want.push_back(Rec(i));
  }
  base::TempFiles temps;
  // Nothing has been recorded yet, so there is nothing to hand back. From here on `temps` refuses
  // new files.
  EXPECT_TRUE(temps.Abandon().empty());
  // The 21st record is the one that forces a rewrite, and with it a temporary file.
  auto a = Append(Dir(), Rec(30), limits, kAppendLockWait, &temps);
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().Text().find("operation canceled"), std::string::npos) << a.error().Text();
  EXPECT_EQ(Records(), want);
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(Dir())) {
    entries.push_back(e.path().filename().string());
  }
  // Lists the whole directory, so any leftover would fail the test, whatever its name.
  EXPECT_EQ(entries, std::vector<std::string>{"sessions"});
}

TEST_F(AppendTest, ConcurrentAppendsStayWhole) {
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // The numbers never meet, since each thread stays below 50 within its own thousand: thread 3
      // writes 3000 to 3049.
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(Append(Dir(), Rec(t * 1000 + i)).ok());
    });
  }
  for (auto& t : threads) t.join();
  const std::vector<Record> got = Records();
  // All 400 must be there, so none was overwritten or dropped; the set of paths then shows that
  // none appears twice.
  ASSERT_EQ(got.size(), size_t{kThreads * kEach});
  std::set<std::string> paths;
  for (const Record& r : got) paths.insert(r.path);
  EXPECT_EQ(paths.size(), got.size());
}

TEST_F(AppendTest, AnOverlongReportIsRefused) {
  Record r = Rec(0);
  // The path alone now exceeds the limit, whatever the other fields add.
  r.path += std::string(kMaxRecordBytes, 'x');
  auto a = Append(Dir(), r);
  ASSERT_FALSE(a.ok());
  // rfind with position 0 looks only at the start of the text, so this checks for a prefix.
  EXPECT_EQ(a.error().Text().rfind("session report of ", 0), 0u) << a.error().Text();
}

}  // namespace
}  // namespace trel::spool
