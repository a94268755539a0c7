// The clock of the daemon's syncs: a job run on a thread of its own, one
// period after the previous run ended, or at once when asked, never two at a
// time; between runs, a tick at a fixed interval (the service manager's
// watchdog), so that a thread that stops ticking is noticed from outside.
//
// Requested runs (RunNow) keep the schedule: when a requested run ends before
// the pending scheduled one was due, that one keeps its time; when it ends
// later, the next run comes one period after the requested one ended. Requests
// made while a run waits to start count once; a request made while a run is
// in progress gets one more run right after it.
//
// All members are thread-safe. The job and the tick run on the scheduler's
// thread and must not destroy the scheduler.
#ifndef TREL_SYNC_SCHEDULER_H_
#define TREL_SYNC_SCHEDULER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace trel::sync {

// Why a run of the job started.
enum class RunReason {
  kSchedule,  // its period had passed
  kRequest,   // RunNow
};

class Scheduler {
 public:
  struct Options {
    // Time from the end of one run to the start of the next; zero or less
    // runs them back to back.
    std::chrono::nanoseconds period{0};
    std::function<void(RunReason)> run;
    // Called once when the thread starts, after each run, and every
    // `tick_interval` while it waits; no ticks when either is unset or the
    // interval is zero or less.
    std::function<void()> tick;
    std::chrono::nanoseconds tick_interval{0};
  };

  explicit Scheduler(Options options);
  // Stops the scheduler and waits for a running job to return.
  ~Scheduler();

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the thread; the first scheduled run comes one period from now.
  // Calls after the first, or after Stop, do nothing.
  void Start();

  // Asks for a run as soon as no run is in progress (before Start: once
  // started). Returns false, doing nothing, once stopped.
  bool RunNow();

  // No run starts after Stop returns, and ticks end. Returns at once, even
  // while the job runs.
  void Stop();

  // Whether the job is running at this moment.
  bool Running() const;

 private:
  using Clock = std::chrono::steady_clock;

  void Loop();
  bool Ticking() const { return options_.tick && options_.tick_interval.count() > 0; }

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> due_;  // the next scheduled run
  bool requested_ = false;
  bool running_ = false;
  bool started_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace trel::sync

#endif  // TREL_SYNC_SCHEDULER_H_
