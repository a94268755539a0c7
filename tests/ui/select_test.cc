// The selection prompt driven through a real pseudo-terminal: the prompt
// runs in a child process whose controlling terminal is the pty, and the
// test types keys on the master side once the list is drawn.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/style.h"
#include "ui/ui.h"

namespace trel::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

void WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool SameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

std::vector<tmpl::Value> Items(int n) {
  std::vector<tmpl::Value> items;
  for (int i = 0; i < n; ++i) items.emplace_back("item" + std::to_string(i));
  return items;
}

// Runs `child` on a new pseudo-terminal. Once `ready` appears in the
// output, `keys` are typed. Returns everything the child wrote; fails the
// test when the child does not end within ten seconds.
std::string RunOnPty(const std::function<std::string()>& child, const std::string& ready,
                     const std::string& keys) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::string report = child();
    WriteAll(STDOUT_FILENO, "\nREPORT[" + report + "]\n");
    _exit(0);
  }
  EXPECT_GT(pid, 0);
  if (pid <= 0) return "";
  std::string out;
  bool typed = ready.empty();
  if (typed) WriteAll(master, keys);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child is gone
    out.append(buf, static_cast<size_t>(n));
    if (!typed && out.find(ready) != std::string::npos) {
      typed = true;
      WriteAll(master, keys);
    }
  }
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    usleep(10 * 1000);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "prompt did not end; output so far:\n" << out;
  }
  close(master);
  return out;
}

std::string Report(const std::string& out) {
  size_t b = out.rfind("REPORT[");
  size_t e = out.rfind("]");
  if (b == std::string::npos || e == std::string::npos || e < b) return "<no report>";
  return out.substr(b + 7, e - b - 7);
}

// Runs Select in the child and reports its outcome and whether the terminal
// came back in the mode it had.
std::function<std::string()> SelectChild(std::vector<tmpl::Value> items,
                                         std::vector<Option> options = {},
                                         bool stdin_from_null = false) {
  return [=]() -> std::string {
    int tty = open("/dev/tty", O_RDONLY);
    termios before{};
    tcgetattr(tty, &before);
    if (stdin_from_null) {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
      close(null);
    }
    auto choice = Select("Pick one", items, options);
    termios after{};
    tcgetattr(tty, &after);
    std::string modes = SameModes(before, after) ? "restored" : "changed";
    std::string input = isatty(STDIN_FILENO) ? "stdin-tty" : "stdin-other";
    if (!choice.ok()) return "error=" + choice.error().Text() + ";" + modes + ";" + input;
    return "index=" + std::to_string(choice->index) + ";item=" + choice->item + ";" + modes + ";" +
           input;
  };
}

constexpr char kReady[] = "navigate:";
constexpr char kDown[] = "\x1b[B";
constexpr char kUp[] = "\x1b[A";
constexpr char kRight[] = "\x1b[C";
constexpr char kLeft[] = "\x1b[D";

TEST(SelectTest, ArrowKeysAndEnterChooseAnEntry) {
  struct Case {
    std::string keys;
    int items;
    std::string want;
  } cases[] = {
      {"\r", 3, "index=0;item=item0"},
      {std::string(kDown) + kDown + "\r", 3, "index=2;item=item2"},
      {std::string(kDown) + kDown + kDown + kDown + "\r", 3, "index=2;item=item2"},  // stops at end
      {std::string(kUp) + "\r", 3, "index=0;item=item0"},
      // Pages of five: right jumps five entries (clamped to the last), left back.
      {std::string(kRight) + "\r", 12, "index=5;item=item5"},
      {std::string(kRight) + kRight + kRight + "\r", 12, "index=11;item=item11"},
      {std::string(kRight) + kRight + kLeft + kUp + "\r", 12, "index=4;item=item4"},
  };
  for (const auto& c : cases) {
    std::string out = RunOnPty(SelectChild(Items(c.items)), kReady, c.keys);
    EXPECT_EQ(Report(out), c.want + ";restored;stdin-tty") << c.keys;
  }
}

TEST(SelectTest, DrawsPagesTemplatesAndTheSelectedLine) {
  std::vector<tmpl::Value> items;
  for (std::string name : {"dev", "prod", "stage", "test", "qa", "ops", "lab"}) {
    items.push_back(tmpl::Value::Object({{"Name", tmpl::Value(name)}}, "contextSelect"));
  }
  std::string out =
      RunOnPty(SelectChild(items, {WithSelectTemplates(NamedSelectTemplates("Context"))}), kReady,
               std::string(kDown) + "\r");
  EXPECT_EQ(Report(out), "index=1;item={prod};restored;stdin-tty");
  // The help line, faint, with the four key symbols.
  EXPECT_THAT(out, HasSubstr("\x1b[2mUse the arrow keys to navigate:\x1b[0m \x1b[2m↓\x1b[0m "
                             "\x1b[2m↑\x1b[0m \x1b[2m→\x1b[0m \x1b[2m←\x1b[0m"));
  // A plain label cannot feed the named Label template: shown as it is.
  EXPECT_THAT(out, HasSubstr("\nPick one\r\n"));
  // The first page: the active entry underlined behind the pointer, five
  // entries, the sixth not yet drawn.
  EXPECT_THAT(out, HasSubstr(IconSelect() + " \x1b[4mdev\x1b[0m"));
  EXPECT_THAT(out, HasSubstr("  qa"));
  EXPECT_THAT(out, Not(HasSubstr("  ops")));
  EXPECT_THAT(out, HasSubstr("\x1b[32m" + IconGood() + " \x1b[1mContext:\x1b[0m prod\r\n"));
}

TEST(SelectTest, PlainItemsShowThemselvesOnceChosen) {
  std::string out = RunOnPty(SelectChild(Items(2)), kReady, "\r");
  EXPECT_THAT(out, HasSubstr(IconQuestion() + " Pick one: "));
  // The default Selected template asks for .Name, which a text lacks.
  EXPECT_THAT(out, HasSubstr("\x1b[Jitem0\r\n"));
}

TEST(SelectTest, InterruptAndEndOfInput) {
  struct Case {
    std::string keys;
    std::string want;
  } cases[] = {
      {"\x03", "error=error running prompt: ^C"},
      {std::string(kDown) + "\x04", "error=error running prompt: ^D"},
  };
  for (const auto& c : cases) {
    std::string out = RunOnPty(SelectChild(Items(3)), kReady, c.keys);
    EXPECT_EQ(Report(out), c.want + ";restored;stdin-tty");
  }
}

TEST(SelectTest, PromptsOnTheTerminalDeviceWhenStdinIsNotOne) {
  std::string out = RunOnPty(SelectChild(Items(3), {}, /*stdin_from_null=*/true), kReady,
                             std::string(kDown) + "\r");
  // Standard input is put back afterwards.
  EXPECT_EQ(Report(out), "index=1;item=item1;restored;stdin-other");
  out = RunOnPty(SelectChild(Items(3), {}, true), kReady, "\x03");
  EXPECT_EQ(Report(out), "error=error running prompt: ^C;restored;stdin-other");
}

// Without a controlling terminal and with standard input not a terminal
// (as under CI or a service manager), Select fails at once.
TEST(SelectTest, FailsAtOnceWithoutATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();  // no controlling terminal from here on
    int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    auto choice = Select("Pick one", Items(3));
    std::string report = choice.ok() ? "chosen" : choice.error().Text();
    auto seam = Select("Pick one", Items(3), {}, PromptIo{.tty_path = "/nonexistent/tty"});
    report += "|" + (seam.ok() ? std::string("chosen") : seam.error().Text());
    WriteAll(fds[1], report);
    _exit(0);
  }
  close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "Select waited for input";
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(got,
            "error allocating terminal: open /dev/tty: no such device or address|"
            "error allocating terminal: open /nonexistent/tty: no such file or directory");
}

}  // namespace
}  // namespace trel::ui
