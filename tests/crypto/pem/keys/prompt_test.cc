#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "crypto/pem/keys/options.h"

namespace trel::crypto::pem {
namespace {

TEST(PromptPassword, OrderOfSources) {
  ParseContext ctx;
  ctx.filename = "k.pem";
  EXPECT_EQ(ctx.promptPassword().error().Text(), "error decoding k.pem: key is password protected");

  std::string seen;
  ctx.passwordPrompt = "Password:";
  ctx.passwordPrompter = [&](std::string_view prompt) -> base::Result<crypto::SecretBytes> {
    seen = prompt;
    return crypto::SecretBytes("from prompter");
  };
  EXPECT_EQ(ctx.promptPassword()->view(), "from prompter");
  EXPECT_EQ(seen, "Password:");

  ctx.password = crypto::SecretBytes("given");
  EXPECT_EQ(ctx.promptPassword()->view(), "given");

  ParseContext failing;
  failing.passwordPrompter = [](std::string_view) -> base::Result<crypto::SecretBytes> {
    return base::Error("prompt failed");
  };
  EXPECT_EQ(failing.promptPassword().error().Text(), "prompt failed");

  // The process-wide prompter comes last, with its own prompt text.
  SetPasswordPrompter([&](std::string_view prompt) -> base::Result<crypto::SecretBytes> {
    seen = prompt;
    return crypto::SecretBytes("global");
  });
  ParseContext plain;
  plain.filename = "a.pem";
  EXPECT_EQ(plain.promptPassword()->view(), "global");
  EXPECT_EQ(seen, "Please enter the password to decrypt a.pem");
  SetPasswordPrompter(nullptr);
}

TEST(PromptPassword, OptionsApplyInOrderAndCopyContexts) {
  ParseContext ctx;
  for (const Options& o :
       {WithFilename("a"), WithPassword("pw"), WithFilename("b"), WithFirstBlock()}) {
    ASSERT_TRUE(o(ctx).ok());
  }
  EXPECT_EQ(ctx.filename, "b");
  EXPECT_TRUE(ctx.firstBlock);
  ParseContext copy;
  ASSERT_TRUE(withContext(ctx)(copy).ok());
  EXPECT_EQ(copy.filename, "b");
  EXPECT_EQ(copy.password.view(), "pw");
  EXPECT_TRUE(copy.firstBlock);
}

// Runs the terminal prompter in a child process of its own session, with
// or without a controlling pseudo-terminal; returns what the child saw.
std::string PromptInChild(bool with_tty, const std::string& typed) {
  int master = -1, slave = -1;
  if (with_tty && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  int pipefd[2];
  if (pipe(pipefd) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    if (with_tty) {
      ioctl(slave, TIOCSCTTY, 0);
      close(master);
    }
    auto r = TerminalPasswordPrompter("Password:");
    std::string out = r.ok() ? "ok:" + std::string(r->view()) : "error:" + r.error().Text();
    (void)!write(pipefd[1], out.data(), out.size());
    _exit(0);
  }
  close(pipefd[1]);
  if (with_tty) {
    close(slave);
    // Wait for the prompt, then type.
    std::string prompt;
    char c;
    struct pollfd pfd = {master, POLLIN, 0};
    while (prompt.find("Password:") == std::string::npos && poll(&pfd, 1, 20000) == 1 &&
           read(master, &c, 1) == 1) {
      prompt += c;
    }
    if (prompt.find("Password:") == std::string::npos) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return "no prompt";
    }
    (void)!write(master, typed.data(), typed.size());
  }
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status;
  waitpid(pid, &status, 0);
  if (with_tty) close(master);
  return out;
}

TEST(TerminalPasswordPrompter, ReadsALineFromThePseudoTerminal) {
  EXPECT_EQ(PromptInChild(true, "tty secret\n"), "ok:tty secret");
}

TEST(TerminalPasswordPrompter, FailsAtOnceWithoutATerminal) {
  std::string out = PromptInChild(false, "");
  EXPECT_EQ(out.rfind("error:error reading password: no terminal: open /dev/tty: ", 0), 0u) << out;
}

}  // namespace
}  // namespace trel::crypto::pem
