// The clock of the daemon's syncs: a job run on a thread of its own, one
// period after the previous run ended, or at once when asked, never two at a
// time; between runs, a tick at a fixed interval (the service manager's
// watchdog), so that a thread that stops ticking is noticed from outside.
//
// Requested runs (RunNow) keep the schedule: when a requested run ends before
// the pending scheduled one was due, that one keeps its time; when it ends
// later, the next run comes one period after the requested one ended. Requests
// made while a run waits to start count once; a request made while a run is
// in progress gets one more run right after it, and further requests before
// that one starts count once with it.
//
// Ticks: one when the thread starts, one right before each run and one right
// after it (one serves both when a run follows another at once), and one
// every tick interval while the thread waits. So the time from one tick to
// the next is at most the interval, or the length of the run between them: a
// run never starts long after the last tick.
//
// All members are thread-safe. The job and the tick run on the scheduler's
// thread and must not destroy the scheduler.
#ifndef TREL_PROGRAMS_TREL_SSH_METADATA_SCHEDULER_H_
#define TREL_PROGRAMS_TREL_SSH_METADATA_SCHEDULER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace trel::metadata_daemon {

// Why a run of the job started.
enum class RunReason {
  kSchedule,  // its period had passed
  kRequest,   // RunNow
};

// The time the scheduler goes by, a seam for tests: a monotonic clock and a
// wait on a condition variable measured by it. Unset members are the steady
// clock's.
struct SchedulerClock {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::function<TimePoint()> now;
  // Waits on `cv`, `lock` held on entry and on return, until `cv` is
  // notified or the clock reaches `deadline` (TimePoint::max(): no
  // deadline). It may return early; the scheduler looks at its state again
  // either way.
  std::function<void(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                     TimePoint deadline)>
      wait_until;
};

// Where in [0, splay) a host's schedule goes: derived from a stable hash of
// `host_id`, so the same host always gets the same offset and hosts started
// together spread over the splay. Zero when `splay` is zero or less.
std::chrono::nanoseconds SplayOffset(std::string_view host_id, std::chrono::nanoseconds splay);

class Scheduler {
 public:
  struct Options {
    // Time from the end of one run to the start of the next; zero or less
    // runs them back to back.
    std::chrono::nanoseconds period{0};
    // Added once, to the first scheduled run: the whole schedule moves by
    // it, and runs stay one period apart (see SplayOffset).
    std::chrono::nanoseconds offset{0};
    std::function<void(RunReason)> run;
    // Called as the header says; no ticks when either is unset or the
    // interval is zero or less.
    std::function<void()> tick;
    std::chrono::nanoseconds tick_interval{0};
    SchedulerClock clock;
  };

  explicit Scheduler(Options options);
  // Stops the scheduler and waits for a running job to return.
  ~Scheduler();

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the thread; the first scheduled run comes one period (plus the
  // offset) from now.
  // Calls after the first, or after Stop, do nothing.
  void Start();

  // Asks for a run as soon as no run is in progress (before Start: once
  // started). Returns true when the request is new: no requested run was
  // waiting to start already, so this one makes a run that would not have
  // come otherwise. Then, before any run can start, `announce` (when set) is
  // called on the calling thread with the scheduler's lock held: it must not
  // call the scheduler. Returns false, doing nothing, when the request joins
  // one already waiting, and once stopped.
  bool RunNow(const std::function<void()>& announce = nullptr);

  // No run starts after Stop returns, and ticks end. Returns at once, even
  // while the job runs.
  void Stop();

  // Whether the job is running at this moment.
  bool Running() const;

 private:
  using TimePoint = SchedulerClock::TimePoint;

  void Loop();
  bool Ticking() const { return options_.tick && options_.tick_interval.count() > 0; }
  // `from` plus `d`, held at TimePoint::max() instead of overflowing.
  static TimePoint Later(TimePoint from, std::chrono::nanoseconds d);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<TimePoint> due_;  // the next scheduled run
  bool requested_ = false;
  bool running_ = false;
  bool started_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace trel::metadata_daemon

#endif  // TREL_PROGRAMS_TREL_SSH_METADATA_SCHEDULER_H_
