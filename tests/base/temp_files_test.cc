/*
 * Tests the naming, clean-up and tracking of the temporary files behind atomic replacement. A
 * temporary file sits beside its target under a name derived from it, which is how
 * RemoveStaleTempFiles can later recognise leftovers. TempFiles follows the files now being
 * written: Create enters one, Commit moves it to its final name, and Abandon removes the rest and
 * refuses further work. The tests compare whole directory listings, so a stray file fails them as
 * surely as a missing one.
 */
#include "base/temp_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"

namespace trel::base {
namespace {

// Returns bare names in a set, so comparisons do not depend on the order in which the directory
// lists them. Links are listed under their own names and not followed.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

TEST(TempNameTest, NewNamesHaveThePatternAndOnlyTheirOwn) {
  // The name keeps the target's directory, so the final rename stays within one directory, and
  // starts with a dot.
  const std::string name = NewTempName("/etc/acl.json");
  ASSERT_EQ(name.rfind("/etc/.acl.json.tmp-", 0), 0u) << name;
  // IsTempNameOf takes a bare file name, so the five characters of "/etc/" are cut off first.
  EXPECT_TRUE(IsTempNameOf("acl.json", name.substr(5)));
  // A second call for the same target must give another name, or two writers of one file would
  // share a temporary.
  EXPECT_NE(NewTempName("/etc/acl.json"), name);

  struct Case {
    const char* name;
    bool ours;
  };
  // A match needs the dot, the exact base name, ".tmp-" and then exactly ten digits or lower-case
  // letters. Each refused row breaks one of these conditions, except the last, which is the target
  // itself.
  const Case cases[] = {
      {".acl.json.tmp-0123456789", true},   {".acl.json.tmp-abcdefghij", true},
      {".acl.json.tmp-ABCDEFGHIJ", false},  // upper case is not ours
      {".acl.json.tmp-012345678", false},   // nine characters
      {".acl.json.tmp-01234567890", false}, {".acl.json.tmp-01234_6789", false},
      {"acl.json.tmp-0123456789", false},  // no leading dot
      {".acl.jsonx.tmp-0123456789", false}, {".other.tmp-0123456789", false},
      {".acl.json.bak-0123456789", false},  {"acl.json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTempNameOf("acl.json", c.name), c.ours) << c.name;
}

TEST(RemoveStaleTempFilesTest, RemovesOnlyRegularFilesOfThePattern) {
  testing::TempDir dir;
  const std::string target = dir.Join("acl.json");
  // Two of these six names match the pattern. The others are the target, a suffix that is too
  // short, another target's temporary and an unrelated file, and they must survive.
  for (const char* name : {"acl.json", ".acl.json.tmp-0123456789", ".acl.json.tmp-zzzzzzzzzz",
                           ".acl.json.tmp-short", ".state.json.tmp-0123456789", "notes"}) {
    ASSERT_TRUE(WriteFile(dir.Join(name), "x", 0644).ok()) << name;
  }
  // Of the right name, but not a regular file: left alone.
  ASSERT_EQ(::mkdir(dir.Join(".acl.json.tmp-aaaaaaaaaa").c_str(), 0755), 0);
  // The link points at a regular file, so a check that followed links would take it for one and
  // delete it.
  ASSERT_EQ(::symlink(dir.Join("notes").c_str(), dir.Join(".acl.json.tmp-bbbbbbbbbb").c_str()), 0);

  // The argument is the target's path, from which both the directory to scan and the base name to
  // match are taken.
  auto removed = RemoveStaleTempFiles(target);
  ASSERT_TRUE(removed.ok()) << removed.error().Text();
  // The removed files are reported by full path. Collecting them in a set leaves their order open.
  EXPECT_EQ(std::set<std::string>(removed->begin(), removed->end()),
            (std::set<std::string>{dir.Join(".acl.json.tmp-0123456789"),
                                   dir.Join(".acl.json.tmp-zzzzzzzzzz")}));
  EXPECT_EQ(
      Entries(dir.path()),
      (std::set<std::string>{"acl.json", ".acl.json.tmp-short", ".state.json.tmp-0123456789",
                             "notes", ".acl.json.tmp-aaaaaaaaaa", ".acl.json.tmp-bbbbbbbbbb"}));

  // A directory that cannot be opened is an error and not an empty result, and the message names
  // the directory, not the target.
  auto missing = RemoveStaleTempFiles(dir.Join("nowhere/acl.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open " + dir.Join("nowhere") + ": no such file or directory");
}

TEST(TempFilesTest, AbandonRemovesWhatIsBeingWrittenAndRefusesTheRest) {
  testing::TempDir dir;
  TempFiles files;
  const std::string a = dir.Join(".x.tmp-aaaaaaaaaa");
  const std::string b = dir.Join(".x.tmp-bbbbbbbbbb");
  auto fa = files.Create(a);
  ASSERT_TRUE(fa.ok()) << fa.error().Text();
  auto fb = files.Create(b);
  ASSERT_TRUE(fb.ok());
  // Committing b ends its tracking, so a is the one file still in progress when Abandon runs.
  ASSERT_TRUE(files.Commit(b, dir.Join("x")).ok());

  EXPECT_EQ(files.Abandon(), std::vector<std::string>{a});
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"x"});
  // The writer goes on with its open descriptor, but can leave nothing.
  EXPECT_EQ(::write(fa->get(), "late", 4), 4);
  // Abandon is final for this object: a later Create fails, and the listing below shows that it
  // left no file.
  auto again = files.Create(dir.Join(".x.tmp-cccccccccc"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "open " + dir.Join(".x.tmp-cccccccccc") + ": operation canceled");
  // The late commit of a must not replace the x that b already supplied; its own temporary is gone
  // by now.
  EXPECT_FALSE(files.Commit(a, dir.Join("x")).ok());
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"x"});
}

TEST(TempFilesTest, AnAbandonedReplacementFailsAndLeavesTheOldFile) {
  testing::TempDir dir;
  const std::string path = dir.Join("acl.json");
  ASSERT_TRUE(WriteFile(path, "old", 0644).ok());
  TempFiles files;
  // Passing files makes the replacement's temporary visible to Abandon. The callback supplies the
  // content piece by piece, and the target is not touched until all of it has been written.
  Status s = WriteFileAtomicWith(
      path, 0644,
      [&](const PieceWriter& write) -> Status {
        TREL_RETURN_IF_ERROR(write("half"));
        // This has to be EXPECT, since the lambda returns a Status and ASSERT can return only from
        // a void function. The size of 1 is the temporary of this very replacement.
        EXPECT_EQ(files.Abandon().size(), 1u);  // the shutdown, mid-write
        return write(" and the rest");
      },
      &files);
  ASSERT_FALSE(s.ok());
  // The text is searched and not compared whole, so the test does not fix which step reports the
  // cancellation.
  EXPECT_NE(s.error().Text().find("operation canceled"), std::string::npos) << s.error().Text();
  EXPECT_EQ(*ReadFile(path), "old");
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"acl.json"});
}

// The writers' warnings reach the sink once per destination, however many
// times it is replaced, and only when there is something to warn about.
TEST(TempFilesTest, WarnsOfAnUnsafeDirectoryOncePerPath) {
  testing::TempDir dir;
  const std::string open_dir = dir.Join("open");
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  // The mode given to mkdir is cut down by the umask, so chmod sets the exact 0777 that the
  // warning text quotes.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  TempFiles files;
  std::vector<std::string> warnings;
  files.SetWarningSink([&](const std::string& line) { warnings.push_back(line); });
  // Nine writes give two warnings. The two files in the open directory are warned about once each,
  // although they share that directory, and the file outside it causes none.
  for (int i = 0; i < 3; ++i) {
    for (const std::string& path : {open_dir + "/a", open_dir + "/b", dir.Join("safe")}) {
      ASSERT_TRUE(WriteFileAtomic(path, "x", 0644, &files).ok()) << path;
    }
  }
  const std::string why = ": writable by group or others (mode 0777)";
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "unsafe directory " + open_dir + " for " + open_dir + "/a" + why,
                          "unsafe directory " + open_dir + " for " + open_dir + "/b" + why}));
}

}  // namespace
}  // namespace trel::base
