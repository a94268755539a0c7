/*
 * Checks the lines the logger writes and how a descriptor is recognised as the journal's stream.
 * Output is captured through a pipe with the clock fixed at 0, so a whole line can be compared
 * with Logger::Prefix(0) and the escaped message. The journal check gets its environment and fstat
 * through JournalSeams, which lets a table set both sides of the comparison; the last test
 * replaces only the environment and uses a real file.
 */
#include "base/logger.h"

#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace trel::base {
namespace {

// Everything `messages` make the logger write, read back through a pipe.
std::string Logged(
    const std::vector<std::string>& messages,
    const std::function<void(Logger&, const std::string&)>& print =
        [](Logger& l, const std::string& m) { l.Print(m); }) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  Logger logger(write_end.get(), [] { return std::time_t{0}; });
  // Nothing reads the pipe until all messages are written, so together they have to fit its buffer
  // or the write would block.
  for (const std::string& m : messages) print(logger, m);
  // The loop below ends at end of file, which a pipe reports only once its write end is closed;
  // left open, the last read would wait forever. The logger was given this descriptor, so it must
  // not print after this.
  write_end.reset();
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof(buf))) > 0;) out.append(buf, n);
  return out;
}

TEST(LoggerTest, EachMessageIsOneEscapedLine) {
  const std::string prefix = Logger::Prefix(0);
  struct Case {
    const char* name;
    std::string message;
    std::string want;  // after the prefix
  } cases[] = {
      {"plain", "shutting down ...", "shutting down ...\n"},
      {"a final newline is the line's end", "done\n", "done\n"},
      {"empty", "", "\n"},
      {"a forged line stays inside its message",
       "POST /renew failed: status=500, body=no\n" + prefix + "TREL-SSH OK - synced",
       "POST /renew failed: status=500, body=no\\n" + prefix + "TREL-SSH OK - synced\n"},
      {"terminal controls", "\x1b[2J\rgone\a", "\\x1b[2J\\rgone\\a\n"},
      {"only the last newline ends the line", "a\n\n", "a\\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Logged({c.message}), prefix + c.want) << c.name;
}

TEST(LoggerTest, LevelPrefixesOnlyWhenAskedAndTheLineFollowsUnchanged) {
  const std::string prefix = Logger::Prefix(0);
  // A forged "<3>" inside the message stays inside its line.
  const std::string message = "error syncing: a\n<3>b\n";
  // The message's last newline ends the line and the inner one is escaped, so the forged tag never
  // stands at the start of a line, where a level is read.
  const std::string line = prefix + "error syncing: a\\n<3>b\n";
  // The digits are the syslog priorities for error, warning and information.
  struct Case {
    LogLevel level;
    bool prefixes;
    std::string want;
  } cases[] = {
      {LogLevel::kError, true, "<3>" + line}, {LogLevel::kWarning, true, "<4>" + line},
      {LogLevel::kInfo, true, "<6>" + line},  {LogLevel::kError, false, line},
      {LogLevel::kWarning, false, line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    SCOPED_TRACE(c.prefixes);
    EXPECT_EQ(Logged({message},
                     [&c](Logger& l, const std::string& m) {
                       l.SetLevelPrefixes(c.prefixes);
                       l.Print(c.level, m);
                     }),
              c.want);
  }
  // The one-argument Print is information.
  EXPECT_EQ(Logged({"x"},
                   [](Logger& l, const std::string& m) {
                     l.SetLevelPrefixes(true);
                     l.Print(m);
                   }),
            "<6>" + prefix + "x\n");
}

TEST(LoggerTest, JournalStreamMatchesTheDescriptorsDeviceAndInode) {
  // The value has the form device:inode in decimal, compared here with 2049 and 131075. The sign
  // and trailing text rows would pass a lenient conversion such as strtoull, so both parts have to
  // be digits only.
  struct Case {
    const char* name;
    const char* env;  // JOURNAL_STREAM; null: unset
    int fstat_result;
    bool want;
  } cases[] = {
      {"device and inode match", "2049:131075", 0, true},
      {"unset", nullptr, 0, false},
      {"empty", "", 0, false},
      {"another inode", "2049:131076", 0, false},
      {"another device", "2048:131075", 0, false},
      {"swapped", "131075:2049", 0, false},
      {"no colon", "2049131075", 0, false},
      {"no inode", "2049:", 0, false},
      {"no device", ":131075", 0, false},
      {"trailing text", "2049:131075x", 0, false},
      {"sign", "+2049:131075", 0, false},
      {"overflow", "2049:99999999999999999999999", 0, false},
      {"fstat fails", "2049:131075", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int asked_fd = -1;
    JournalSeams seams{
        .getenv = [&c](const char* name) -> const char* {
          return std::string_view(name) == "JOURNAL_STREAM" ? c.env : nullptr;
        },
        .fstat =
            [&c, &asked_fd](int fd, struct stat* st) {
              asked_fd = fd;
              // Filled in even when the result is -1, so in the "fstat fails" row the numbers
              // match and only the return value can turn the answer to false.
              st->st_dev = 2049;
              st->st_ino = 131075;
              return c.fstat_result;
            },
    };
    EXPECT_EQ(IsJournalStream(2, seams), c.want);
    // Checked for a match only, since a value that cannot be parsed may be refused without asking
    // about the descriptor.
    if (c.want) {
      EXPECT_EQ(asked_fd, 2);
    }
  }
}

TEST(LoggerTest, JournalStreamAgainstARealFile) {
  char path[] = "/tmp/trel-logger-XXXXXX";
  // The name is removed as soon as the file is open: the descriptor keeps the inode alive, and
  // nothing stays behind if a check fails.
  UniqueFd fd(::mkstemp(path));
  ASSERT_TRUE(fd);
  ::unlink(path);
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  const std::string value = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  auto env = [](const std::string& v) {
    // The pointer returned is into the lambda's own copy of v, so it stays valid as long as the
    // seams object, here until the call that uses it ends.
    return JournalSeams{.getenv = [v](const char*) { return v.c_str(); }};
  };
  EXPECT_TRUE(IsJournalStream(fd.get(), env(value)));
  EXPECT_FALSE(IsJournalStream(fd.get(), env(other)));
}

}  // namespace
}  // namespace trel::base
