#include "base/logger.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace trel::base {
namespace {

// Everything `messages` make the logger write, read back through a pipe.
std::string Logged(const std::vector<std::string>& messages) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  Logger logger(write_end.get(), [] { return std::time_t{0}; });
  for (const std::string& m : messages) logger.Print(m);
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

}  // namespace
}  // namespace trel::base
