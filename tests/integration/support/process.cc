/*
 * Runs child programs for tests, either to their end with output captured through pipes, or in the
 * background with output written to files. Both ways prepare and spawn through SpawnSetup, so each
 * child leads its own process group and can be killed together with what it started. A background
 * child's wait status can be collected only once, so it is stored at that moment and later calls
 * answer from the stored ending.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/unique_fd.h"

extern char** environ;

namespace trel::itest {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// posix_spawn's argument and attribute objects, freed on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }

  // Own process group, empty signal mask, default actions for the signals
  // a test runner may have changed.
  void Prepare(const ProcessOptions& launch) {
    // A child that reads its standard input sees end of file at once and cannot wait on the
    // runner's terminal.
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (!launch.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions_, launch.cwd.c_str());
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so without this reset a child could inherit a
    // disregard for the SIGTERM a test sends it.
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD}) {
      sigaddset(&defaults, s);
    }
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    // Group 0 means a new group whose id is the child's own pid, which is what lets KillGroup
    // address it as -pid.
    posix_spawnattr_setpgroup(&attr_, 0);
    // The attributes set above take effect only when their flags are named here.
    posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  base::Result<pid_t> Spawn(const ProcessOptions& launch) {
    if (launch.argv.empty()) return base::Error("no program to run");
    std::vector<char*> argv;
    for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // All the strings are built before any pointer is taken, because growth of this vector moves
    // them and would leave earlier pointers dangling.
    std::vector<std::string> env_text;
    for (const auto& [k, v] : launch.env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number directly instead of setting errno. It takes argv[0] as
    // a path and does not search PATH.
    int err = posix_spawn(&pid, argv[0], &actions_, &attr_, argv.data(), envp.data());
    if (err != 0) return base::Error::Path("posix_spawn", launch.argv[0], err);
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// A child that calls exit(3) gets exited and exit_code 3; one ended by SIGKILL gets term_signal 9
// and its exit fields are left alone.
void RecordWaitStatus(int status, ProcessResult* r) {
  if (WIFEXITED(status)) {
    r->exited = true;
    r->exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r->term_signal = WTERMSIG(status);
  }
}

void KillGroup(pid_t pid) {
  // The group first (the child and what it started), then the child itself
  // in case it left the group.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

std::string ReadOrEmpty(const std::string& path) {
  auto text = base::ReadFile(path);
  return text.ok() ? *text : std::string();
}

}  // namespace

Environment BaseEnvironment() {
  Environment env;
  const char* path = ::getenv("PATH");
  // An empty PATH is treated like an unset one.
  env["PATH"] = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    for (std::string_view prefix : {"ASAN_", "UBSAN_", "LSAN_", "TSAN_"}) {
      if (kv.substr(0, prefix.size()) == prefix) {
        // Splitting at the first "=" keeps later ones in the value: "ASAN_OPTIONS=a=1" gives the
        // key ASAN_OPTIONS and the value "a=1".
        const size_t eq = kv.find('=');
        if (eq != std::string_view::npos) {
          env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
        }
      }
    }
  }
  return env;
}

std::string ProcessResult::Describe() const {
  std::string how;
  // Tested first, because a run that timed out also carries SIGKILL as its signal.
  if (timed_out) {
    how = "killed after exceeding its time limit";
  } else if (exited) {
    how = fmt::format("exit status {}", exit_code);
  } else {
    how = fmt::format("killed by signal {} ({})", term_signal, strsignal(term_signal));
  }
  return fmt::format("{}\n--- stdout ---\n{}--- stderr ---\n{}", how, out, err);
}

base::Result<ProcessResult> RunProcess(const ProcessOptions& launch) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the original pipe descriptors out of the child; the copies that dup2 makes on
  // 1 and 2 do not carry the flag and stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return base::Error::Syscall("pipe2", errno);
  base::UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return base::Error::Syscall("pipe2", errno);
  base::UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  SpawnSetup setup;
  setup.Prepare(launch);
  posix_spawn_file_actions_adddup2(setup.actions(), out_w.get(), 1);
  posix_spawn_file_actions_adddup2(setup.actions(), err_w.get(), 2);
  auto pid = setup.Spawn(launch);
  if (!pid.ok()) return pid.error();
  // The parent must drop its write ends, or the reads below would never see end of file.
  out_w.reset();
  err_w.reset();

  ProcessResult result;
  const auto deadline = Clock::now() + launch.time_limit;
  bool ended = false;
  Clock::time_point ended_at;
  struct Stream {
    base::UniqueFd* fd;
    std::string* text;
  } streams[] = {{&out_r, &result.out}, {&err_r, &result.err}};

  for (;;) {
    if (!ended) {
      int status = 0;
      pid_t w = ::waitpid(*pid, &status, WNOHANG);
      if (w == *pid) {
        RecordWaitStatus(status, &result);
        ended = true;
        ended_at = Clock::now();
      }
    }
    const bool open = out_r || err_r;
    // Once the child is gone, output still held open by something it started
    // is read for a short while only.
    if (ended && (!open || Clock::now() - ended_at > milliseconds(500))) break;
    // A child already seen to have ended is never reported as timed out, even if its output is
    // still being read past the deadline.
    if (!ended && Clock::now() >= deadline) {
      KillGroup(*pid);
      int status = 0;
      while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
      }
      // The ending is set by hand and the collected status is dropped, so a child that exits just
      // before the kill still counts as timed out.
      result.timed_out = true;
      result.exited = false;
      result.term_signal = SIGKILL;
      break;
    }

    pollfd fds[2];
    nfds_t n = 0;
    for (auto& s : streams) {
      if (*s.fd) fds[n++] = {s.fd->get(), POLLIN, 0};
    }
    // The child may close both streams and keep running; with nothing to poll, a short sleep keeps
    // this loop from spinning until it exits or the deadline passes.
    if (n == 0) {
      std::this_thread::sleep_for(milliseconds(5));
      continue;
    }
    // The 20 ms bound brings the loop back to check for exit and deadline even when the child is
    // silent.
    if (::poll(fds, n, 20) < 0 && errno != EINTR) return base::Error::Syscall("poll", errno);
    for (auto& s : streams) {
      if (!*s.fd) continue;
      for (nfds_t i = 0; i < n; ++i) {
        // Matched by descriptor, not position: once stdout is closed, stderr sits in fds[0]. Any
        // event leads to a read, so a hangup is seen as end of file after the remaining data.
        if (fds[i].fd != s.fd->get() || fds[i].revents == 0) continue;
        char buf[8192];
        ssize_t got = ::read(s.fd->get(), buf, sizeof(buf));
        if (got > 0) {
          s.text->append(buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          // End of file or a real error closes the stream; an interrupted read leaves it open for
          // the next round.
          s.fd->reset();
        }
      }
    }
  }
  return result;
}

base::Result<std::unique_ptr<BackgroundProcess>> BackgroundProcess::Start(
    const ProcessOptions& launch, std::string stdout_path, std::string stderr_path) {
  SpawnSetup setup;
  setup.Prepare(launch);
  // O_TRUNC clears output from an earlier run, and O_APPEND puts each write at the current end of
  // the file.
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND;
  posix_spawn_file_actions_addopen(setup.actions(), 1, stdout_path.c_str(), flags, 0644);
  posix_spawn_file_actions_addopen(setup.actions(), 2, stderr_path.c_str(), flags, 0644);
  auto pid = setup.Spawn(launch);
  if (!pid.ok()) return pid.error();
  return std::unique_ptr<BackgroundProcess>(
      new BackgroundProcess(*pid, std::move(stdout_path), std::move(stderr_path)));
}

// A child still running gets SIGKILL with no grace period, and is then waited for so that no
// zombie remains.
BackgroundProcess::~BackgroundProcess() {
  if (!Running()) return;
  KillGroup(pid_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void BackgroundProcess::Reap(int wait_status) {
  RecordWaitStatus(wait_status, &ending_);
  // Once reaped, the pid may be reused by the system, so this flag stops Running from waiting on
  // it again.
  reaped_ = true;
}

// Also collects the status when the child has just ended, so Stop and WaitForExit rely on it to
// fill in the ending.
bool BackgroundProcess::Running() {
  if (reaped_) return false;
  int status = 0;
  pid_t w = ::waitpid(pid_, &status, WNOHANG);
  if (w == pid_) {
    Reap(status);
    return false;
  }
  return w == 0;
}

std::string BackgroundProcess::Stdout() const { return ReadOrEmpty(stdout_path_); }
std::string BackgroundProcess::Stderr() const { return ReadOrEmpty(stderr_path_); }

bool BackgroundProcess::WaitForExit(std::chrono::milliseconds limit) {
  return WaitFor([this] { return !Running(); }, limit, milliseconds(10));
}

// A child that has already ended is sent nothing and keeps its real ending. Otherwise it gets
// `sig`, and its whole group is killed if it outlasts `grace`.
ProcessResult BackgroundProcess::Stop(int sig, std::chrono::milliseconds grace) {
  if (Running()) {
    ::kill(pid_, sig);
    if (!WaitForExit(grace)) {
      KillGroup(pid_);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      Reap(status);
      ending_.timed_out = true;
    }
  }
  return Ending();
}

// The output files are read at each call, so for a child still running this gives what it has
// written so far.
ProcessResult BackgroundProcess::Ending() const {
  ProcessResult r = ending_;
  r.out = Stdout();
  r.err = Stderr();
  return r;
}

// The condition is tested at least once, even with a zero limit, and again after each sleep, so
// the wait can overrun by about an interval. With a limit of 25 ms and an interval of 10 ms, tests
// fall near 0, 10, 20 and 30 ms, and the last one decides.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit,
             std::chrono::milliseconds interval) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace trel::itest
