/*
 * Checks the sudoers drop-in at two levels: the text made from a list of user IDs, and the update
 * of the file on disk. The update tests work in a temporary directory and look at the returned
 * flag, the file's content and the directory listing, so leftover temporary files are noticed. One
 * test needs the real visudo and is skipped without it; the other puts a failing command in its
 * place.
 */
#include "sudoers/dropin.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace trel::sudoers {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names come in the order readdir gives them, unsorted, so a test expecting several would have to
// sort them or ignore order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

bool HaveVisudo() { return ::access(kVisudo, X_OK) == 0; }

TEST(DropInTest, TextIsOneRuleAUid) {
  const std::string text = DropInText({2003, 2010});
  EXPECT_THAT(text, ::testing::EndsWith("\n#2003 ALL=(ALL:ALL) NOPASSWD: ALL\n"
                                        "#2010 ALL=(ALL:ALL) NOPASSWD: ALL\n"));
  // Every other line is a comment.
  std::istringstream lines(text);
  // The rule lines pass this check too, because a user ID is written as # and digits. An empty
  // line would fail it.
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.substr(0, 1), "#") << line;
}

// Written when its content changes, checked by sudo's own visudo, left
// alone when it holds the rules already, removed when nobody is a sudoer.
TEST(DropInTest, FollowsTheSudoersAndSudoAcceptsIt) {
  if (!HaveVisudo()) GTEST_SKIP() << kVisudo << " is missing (Debian package sudo)";
  testing::TempDir dir;
  const std::string path = dir.File("trel-ssh-sudoers");
  // The flag is true when the call changed something on disk, by writing or by removing, and false
  // when there was nothing to do.
  base::Result<bool> kept = UpdateDropIn(path, {2003});
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  EXPECT_TRUE(*kept);
  EXPECT_EQ(Read(path), DropInText({2003}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving permissions and the setuid, setgid and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0440u);

  kept = UpdateDropIn(path, {2003});
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(*kept);
  // An unchanged inode shows that no new file was moved over the old one.
  const ino_t inode = st.st_ino;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);

  kept = UpdateDropIn(path, {2003, 2004});
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(*kept);
  EXPECT_EQ(Read(path), DropInText({2003, 2004}));

  kept = UpdateDropIn(path, {});
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(*kept);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  // Removing a file that is already gone counts as no change, not as an error.
  kept = UpdateDropIn(path, {});
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(*kept);
  EXPECT_THAT(Names(dir.path()), ::testing::IsEmpty());
}

// What visudo refuses never takes the place of the file in place.
TEST(DropInTest, ARefusedCheckLeavesTheOldFile) {
  testing::TempDir dir;
  const std::string path = dir.File("trel-ssh-sudoers");
  std::ofstream(path) << "# the old rules\n";
  // /bin/false exits with 1 whatever its arguments, so a refusal can be tested on a machine
  // without visudo.
  base::Result<bool> kept = UpdateDropIn(path, {2003}, nullptr, "/bin/false");
  ASSERT_FALSE(kept.ok());
  EXPECT_THAT(kept.error().Text(),
              ::testing::MatchesRegex("/bin/false -cf .*/\\.trel-ssh-sudoers\\.tmp-.* failed "
                                      "\\(exit status 1\\)"));
  EXPECT_EQ(Read(path), "# the old rules\n");
  // The old file must be the only entry: the temporary file named in the error has to be gone
  // after a refusal.
  EXPECT_THAT(Names(dir.path()), ::testing::ElementsAre("trel-ssh-sudoers"));

  // A checker that cannot be run is treated like one that refuses: an error, with the old rules
  // left in place.
  kept = UpdateDropIn(path, {2003}, nullptr, dir.File("no-visudo"));
  ASSERT_FALSE(kept.ok());
  EXPECT_THAT(kept.error().Text(), ::testing::HasSubstr("failed (exit status 127)"));
  EXPECT_EQ(Read(path), "# the old rules\n");
}

}  // namespace
}  // namespace trel::sudoers
