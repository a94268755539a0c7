// The vintage configuration, the configuration in force, the saved current
// context and the context prompt.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "confighome/confighome.h"
#include "home_env.h"
#include "support/test_certs.h"

namespace trel::confighome {
namespace {

using ::testing::HasSubstr;

// Leaves config empty, so making such a context current calls Load. Without defaults files that
// succeeds and config stays empty.
std::shared_ptr<Context> MakeContext(std::string name, std::string authority, std::string profile) {
  auto ctx = std::make_shared<Context>();
  ctx->name = std::move(name);
  ctx->authority = std::move(authority);
  ctx->profile = std::move(profile);
  return ctx;
}

class SelectContextTest : public HomeEnvTest {
 protected:
  void SetUp() override {
    HomeEnvTest::SetUp();
    Set("HOME", "/home/u");
    Set("TRELPATH", dir_.path());
    // The vintage file needs this directory. The current-context file does not, as it lies
    // directly in the base.
    mkdir((dir_.path() + "/config").c_str(), 0755);
  }
  std::string Vintage() const { return dir_.path() + "/config/defaults.json"; }
  std::string Saved() const {
    auto s = base::ReadFile(CurrentContextFile());
    return s.ok() ? *s : "<none>";
  }

  testing::TempDir dir_;
};

TEST_F(SelectContextTest, LoadVintage) {
  // No file: success, and the configuration stays absent.
  ASSERT_TRUE(State().LoadVintage("").ok());
  EXPECT_FALSE(State().vintage_config().has_value());
  // An absent configuration is a success that carries a null pointer, so a caller has to check the
  // pointer as well as the result.
  auto none = State().GetConfig();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);

  testing::WriteTestFile(Vintage(), R"({"ca-url": "https://ca", "n": 1})");
  ASSERT_TRUE(State().LoadVintage("").ok());
  auto cfg = State().GetConfig();
  ASSERT_TRUE(cfg.ok());
  ASSERT_NE(*cfg, nullptr);
  EXPECT_EQ((*cfg)->at("ca-url"), "https://ca");
  EXPECT_EQ((*cfg)->size(), 2u);

  // Another path; a missing one leaves what was read.
  std::string other = dir_.path() + "/other.json";
  ASSERT_TRUE(State().LoadVintage(other).ok());
  EXPECT_EQ(State().vintage_config()->size(), 2u);
  testing::WriteTestFile(other, R"({"x": true})");
  ASSERT_TRUE(State().LoadVintage(other).ok());
  EXPECT_EQ(State().vintage_config()->size(), 1u);  // replaced, not merged

  // Failures: not JSON (the configuration is already replaced, and empty),
  // unreadable.
  testing::WriteTestFile(other, "[1, 2]");
  auto array = State().LoadVintage(other);
  ASSERT_FALSE(array.ok());
  EXPECT_EQ(array.error().Text(), "error parsing " + other + ": expected a JSON object, got array");
  EXPECT_TRUE(State().vintage_config()->empty());
  // The path names a directory, which fails at the read and not at the parse, so the message has
  // the file error's form.
  auto dir = State().LoadVintage(dir_.path());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Text(), "read " + dir_.path() + " failed: is a directory");
}

TEST_F(SelectContextTest, GetConfigFollowsTheCurrentContext) {
  testing::WriteTestFile(Vintage(), R"({"v": 1})");
  ASSERT_TRUE(State().LoadVintage("").ok());
  auto dev = MakeContext("dev", "ca", "ops");
  dev->config["c"] = "ctx";
  State() = CtxState({{"dev", dev}});
  // With contexts registered but none current this is an error, whereas the same call without
  // contexts and without a file succeeds with a null pointer.
  auto none = State().GetConfig();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "cannot get context configuration; no current context set");
  ASSERT_TRUE(State().SetCurrent("dev").ok());
  auto cfg = State().GetConfig();
  ASSERT_TRUE(cfg.ok());
  // Comparing addresses shows that the context's own map is handed out and not a copy. The pointer
  // is therefore good only while the context lives, and later changes to config show through it.
  EXPECT_EQ(*cfg, &dev->config);
}

TEST_F(SelectContextTest, SaveCurrent) {
  State() = CtxState(
      {{"dev", MakeContext("dev", "ca", "ops")}, {"a\"<b>", MakeContext("a\"<b>", "ca", "ops")}});
  auto missing = State().SaveCurrent("prod");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "context 'prod' not found");
  EXPECT_EQ(Saved(), "<none>");

  ASSERT_TRUE(State().SaveCurrent("dev").ok());
  EXPECT_EQ(Saved(), R"({"context":"dev"})");
  struct stat st {};
  ASSERT_EQ(stat(CurrentContextFile().c_str(), &st), 0);
  // The expected mode is 0644 less the process's umask: 0644 under 022, 0600 under 077. The umask
  // call returns the old mask only while setting a new one, hence the change to 0 and straight
  // back.
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());

  ASSERT_TRUE(State().SaveCurrent("a\"<b>").ok());  // truncated, escaped
  EXPECT_EQ(Saved(), R"({"context":"a\"\u003cb\u003e"})");

  // A write failure is the file error of the path.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  std::remove(CurrentContextFile().c_str());
  auto denied = State().SaveCurrent("dev");
  chmod(dir_.path().c_str(), 0755);
  if (geteuid() != 0) {
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().Text(), "open " + CurrentContextFile() + " failed: permission denied");
  }
}

TEST_F(SelectContextTest, PromptWithOneContextTakesItWithoutAsking) {
  State() = CtxState({{"dev", MakeContext("dev", "ca", "ops")}});
  ::testing::internal::CaptureStderr();
  // No terminal is needed: the prompt would fail on this path.
  auto st = State().PromptContext(ui::PromptIo{.tty_path = "/nonexistent/tty"});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.ok()) << st.error().Text();
  // Compared byte for byte, styling included: \x1b[32m is green, \x1b[1m bold and \x1b[0m a reset.
  EXPECT_EQ(err, "\x1b[32m\x1b[32m✔\x1b[0m \x1b[1mContext\x1b[0m\x1b[1m:\x1b[0m dev\n");
  ASSERT_NE(State().current(), nullptr);
  EXPECT_EQ(State().current()->name, "dev");
  EXPECT_EQ(Saved(), R"({"context":"dev"})");
}

// Several contexts: the user chooses on a real pseudo-terminal. The prompt
// runs in a child process whose controlling terminal is the pty.
TEST_F(SelectContextTest, PromptWithSeveralContextsAsksOnTheTerminal) {
  State() = CtxState(
      {{"dev", MakeContext("dev", "ca", "ops")}, {"prod", MakeContext("prod", "ca2", "ops")}});
  int master = -1;
  // The child gets the new terminal as its standard input, output and error, while the parent
  // drives it through master.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  // The fork copies the registry, so the parent cannot see which context the child made current,
  // and the child prints it as a marked line instead. _exit keeps the child from returning into
  // the test runner, where it would run the fixture's clean-up and further tests a second time.
  if (pid == 0) {
    auto st = State().PromptContext();
    std::string report = st.ok() ? "current=" + State().current()->name : st.error().Text();
    report = "\nREPORT[" + report + "]\n";
    (void)!write(STDOUT_FILENO, report.data(), report.size());
    _exit(0);
  }
  std::string out;
  bool typed = false;
  // One deadline covers both the reading and the waiting below, so the two loops together take
  // about ten seconds at most.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // The short timeout brings the loop back to its deadline check even when the child prints
    // nothing.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    // Once the child has closed its side, a read on a Linux pty master usually fails with EIO
    // instead of returning 0, so both results end the loop.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Keys are sent only after the prompt's help text has appeared. The search covers all output
    // so far, because the word may be split between two reads, and typed stops a second sending,
    // since the match stays in out. The four bytes are the cursor-down sequence and Enter, which
    // move from dev to prod and accept it.
    if (!typed && out.find("navigate:") != std::string::npos) {
      typed = true;
      (void)!write(master, "\x1b[B\r", 4);
    }
  }
  int status = 0;
  pid_t done = 0;
  // Waits without blocking, so a child that hangs cannot hold up the test. done is then still 0,
  // and the child is killed and reaped. The assertion on done comes after this and after the
  // close, because a failing ASSERT leaves the function at once.
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    usleep(10 * 1000);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(master);
  ASSERT_NE(done, 0) << out;
  EXPECT_THAT(out, HasSubstr("REPORT[current=prod]"));
  // The plain label cannot feed the named Label template: shown unchanged.
  EXPECT_THAT(out, HasSubstr("\nSelect a context for 'trel':\r\n"));
  // The terminal turns a written newline into carriage return and newline, hence \r\n here but a
  // plain \n in the captured text of the one-context test.
  EXPECT_THAT(out, HasSubstr(" \x1b[1mContext:\x1b[0m prod\r\n"));
  // The child wrote this file. The directory is shared between the processes, unlike the registry
  // in memory.
  EXPECT_EQ(Saved(), R"({"context":"prod"})");
}

TEST_F(SelectContextTest, PromptWithoutATerminalFailsAtOnce) {
  State() = CtxState(
      {{"dev", MakeContext("dev", "ca", "ops")}, {"prod", MakeContext("prod", "ca2", "ops")}});
  // Standard input is pointed at /dev/null so that a terminal the tests were started from cannot
  // serve the prompt. It is restored before the first ASSERT, because an early return would leave
  // the redirected input to later tests.
  int saved = dup(STDIN_FILENO);
  int null = open("/dev/null", O_RDONLY);
  dup2(null, STDIN_FILENO);
  close(null);
  auto st = State().PromptContext(ui::PromptIo{.tty_path = "/nonexistent/tty"});
  dup2(saved, STDIN_FILENO);
  close(saved);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "error allocating terminal: open /nonexistent/tty: no such file or directory");
  // A failed prompt leaves nothing behind, neither a current context in memory nor a saved one on
  // disk.
  EXPECT_EQ(State().current(), nullptr);
  EXPECT_EQ(Saved(), "<none>");
}

}  // namespace
}  // namespace trel::confighome
