// Running the built programs from tests: a short-lived process whose output
// is captured under a time limit, and a background process (a server, a
// daemon) whose output goes to files while the test talks to it.
//
// Children start with exactly the environment given (nothing is inherited
// unless the caller copies it, see BaseEnvironment), standard input from
// /dev/null, an empty signal mask and default signal actions, and in a
// process group of their own, so a child that overruns its limit is killed
// together with anything it started.
//
// Thread-compatible: distinct objects may be used from distinct threads.
#ifndef TREL_TESTS_INTEGRATION_SUPPORT_PROCESS_H_
#define TREL_TESTS_INTEGRATION_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace trel::itest {

using Environment = std::map<std::string, std::string>;

// PATH of this process (or a standard one) and the sanitizer runtime options
// (ASAN_*, UBSAN_*, LSAN_*, TSAN_*) it has, so a child behaves the same under a
// sanitizer build. Nothing else: no HOME, no proxy variables, no TRELPATH.
Environment BaseEnvironment();

struct ProcessOptions {
  // argv[0] is the program's path (no PATH search) and its first argument.
  std::vector<std::string> argv;
  Environment env = BaseEnvironment();
  // Working directory of the child; empty keeps the current one.
  std::string cwd;
  // RunProcess: the child is killed when it has not ended by then.
  std::chrono::milliseconds time_limit{30000};
};

struct ProcessResult {
  bool exited = false;  // ended by exit(); exit_code is valid
  int exit_code = -1;
  int term_signal = 0;     // the signal that ended it, when not exited
  bool timed_out = false;  // killed by us for overrunning its limit
  std::string out;         // standard output
  std::string err;         // standard error

  bool ExitedWith(int code) const { return exited && !timed_out && exit_code == code; }
  // "exit status 1", "killed by signal 9 (time limit exceeded)", ... followed
  // by both outputs; for test failure messages.
  std::string Describe() const;
};

// Starts the process, captures both outputs whole and waits for it to end.
// A child that overruns launch.time_limit is killed (SIGKILL to its group) and
// reported with timed_out set. Errors: pipe or spawn failures, among them a
// program that does not exist or cannot be executed.
base::Result<ProcessResult> RunProcess(const ProcessOptions& launch);

// A process running beside the test, its standard output and error written
// to files. Destroying it kills the process group if it still runs.
class BackgroundProcess {
 public:
  // launch.time_limit is not used. `stdout_path` and `stderr_path` are created
  // or truncated.
  static base::Result<std::unique_ptr<BackgroundProcess>> Start(const ProcessOptions& launch,
                                                                std::string stdout_path,
                                                                std::string stderr_path);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the process still runs (collects it when it has ended).
  bool Running();
  // What it has written so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Sends `sig` and waits up to `grace` for the process to end; after that
  // it is killed (SIGKILL to its group) and timed_out is set. The result
  // carries how it ended and both outputs. Calling it again returns the same
  // ending.
  ProcessResult Stop(int sig, std::chrono::milliseconds grace = std::chrono::seconds(10));
  // Waits up to `limit` for the process to end on its own; false when it
  // still runs.
  bool WaitForExit(std::chrono::milliseconds limit);
  // How it ended; meaningful once Running() is false.
  ProcessResult Ending() const;

 private:
  BackgroundProcess(pid_t pid, std::string out, std::string err)
      : pid_(pid), stdout_path_(std::move(out)), stderr_path_(std::move(err)) {}
  void Reap(int wait_status);

  pid_t pid_;
  std::string stdout_path_;
  std::string stderr_path_;
  bool reaped_ = false;
  ProcessResult ending_;
};

// Calls `ready` every `interval` until it returns true (true) or `limit`
// has passed (false).
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit,
             std::chrono::milliseconds interval = std::chrono::milliseconds(20));

}  // namespace trel::itest

#endif  // TREL_TESTS_INTEGRATION_SUPPORT_PROCESS_H_
