#include "programs/trel-ssh-metadata/scheduler.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace trel::metadata_daemon {
namespace {

using namespace std::chrono_literals;

// What the scheduler did, seen from any thread; a run may be held until
// the test lets it go.
class Recorder {
 public:
  std::function<void(RunReason)> Run() {
    return [this](RunReason reason) {
      std::unique_lock lock(mu_);
      runs_.push_back(reason);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
    };
  }
  std::function<void()> Tick() {
    return [this] {
      std::lock_guard lock(mu_);
      ++ticks_;
      cv_.notify_all();
    };
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  // Waits (at most a minute, so a broken scheduler fails instead of hanging)
  // for `n` runs or ticks.
  bool WaitRuns(size_t n) {
    return Wait([&] { return runs_.size() >= n; });
  }
  bool WaitTicks(int n) {
    return Wait([&] { return ticks_ >= n; });
  }
  std::vector<RunReason> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  int ticks() {
    std::lock_guard lock(mu_);
    return ticks_;
  }

 private:
  bool Wait(const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 1min, done);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RunReason> runs_;
  int ticks_ = 0;
  bool hold_ = false;
};

TEST(SchedulerTest, ScheduledRunsFollowThePeriod) {
  Recorder r;
  Scheduler s({.period = 0ns, .run = r.Run()});
  s.Start();
  ASSERT_TRUE(r.WaitRuns(3));
  s.Stop();
  for (RunReason reason : r.runs()) EXPECT_EQ(reason, RunReason::kSchedule);
}

TEST(SchedulerTest, RunNowRunsAtOnceWithoutWaitingForThePeriod) {
  Recorder r;
  Scheduler s({.period = 1h, .run = r.Run()});
  EXPECT_TRUE(s.RunNow());  // before Start: kept until the thread runs
  s.Start();
  ASSERT_TRUE(r.WaitRuns(1));
  ASSERT_TRUE(s.RunNow());
  ASSERT_TRUE(r.WaitRuns(2));
  s.Stop();
  EXPECT_EQ(r.runs(), (std::vector<RunReason>{RunReason::kRequest, RunReason::kRequest}));
}

TEST(SchedulerTest, RequestsDuringARunGiveOneMoreRunAfterIt) {
  Recorder r;
  {
    Scheduler s({.period = 1h, .run = r.Run()});
    s.Start();
    r.Hold(true);
    ASSERT_TRUE(s.RunNow());
    ASSERT_TRUE(r.WaitRuns(1));
    EXPECT_TRUE(s.Running());
    // Three requests while the run is held: they never overlap it, and they
    // count once: only the first is new.
    EXPECT_TRUE(s.RunNow());
    EXPECT_FALSE(s.RunNow());
    EXPECT_FALSE(s.RunNow());
    r.Hold(false);
    ASSERT_TRUE(r.WaitRuns(2));
    s.Stop();
  }  // joined: nothing runs any more
  EXPECT_EQ(r.runs().size(), 2u);
}

TEST(SchedulerTest, StopReturnsDuringARunAndNothingFollows) {
  Recorder r;
  {
    Scheduler s({.period = 0ns, .run = r.Run()});
    r.Hold(true);
    s.Start();
    ASSERT_TRUE(r.WaitRuns(1));
    s.Stop();  // returns although the run is held
    EXPECT_TRUE(s.Running());
    EXPECT_FALSE(s.RunNow());
    r.Hold(false);
  }  // the destructor waits for the held run
  EXPECT_EQ(r.runs().size(), 1u);
}

TEST(SchedulerTest, TicksWhileWaitingAndAfterRuns) {
  Recorder r;
  Scheduler s({.period = 1h, .run = r.Run(), .tick = r.Tick(), .tick_interval = 5ms});
  s.Start();
  ASSERT_TRUE(r.WaitTicks(3)) << "ticks come while no run is due";
  r.Hold(true);
  ASSERT_TRUE(s.RunNow());
  ASSERT_TRUE(r.WaitRuns(1));
  const int during = r.ticks();
  r.Hold(false);
  ASSERT_TRUE(r.WaitTicks(during + 1)) << "a tick follows the run";
  s.Stop();
  EXPECT_EQ(r.runs().size(), 1u);
}

TEST(SchedulerTest, NoTicksWithoutAnInterval) {
  Recorder r;
  Scheduler s({.period = 0ns, .run = r.Run(), .tick = r.Tick()});
  s.Start();
  ASSERT_TRUE(r.WaitRuns(3));
  s.Stop();
  EXPECT_EQ(r.ticks(), 0);
}

// Virtual time for a scheduler: its waits return at once with the clock
// moved to their deadline, or to the next scripted request before it; each
// run takes a scripted time, requests falling within it arriving meanwhile.
// Once the clock would pass the horizon, the scheduler is stopped. What the
// scheduler did is written as a trace of "<what><second>" words, seconds
// counted from Start: T a tick, S a scheduled run, R a requested run, N a
// request that RunNow took as new, J one that joined a waiting request.
class Simulation {
 public:
  struct Script {
    std::chrono::nanoseconds period{0};
    std::chrono::nanoseconds offset{0};
    std::chrono::nanoseconds tick_interval{0};
    std::vector<std::chrono::seconds> run_lengths{0s};  // the last repeats
    std::vector<std::chrono::seconds> requests;         // in order
    std::chrono::seconds horizon{0};
  };

  explicit Simulation(Script script) : script_(std::move(script)) {}

  // Runs the script to its horizon and returns the trace.
  std::string Trace() {
    Scheduler::Options options{
        .period = script_.period,
        .offset = script_.offset,
        .run = [this](RunReason reason) { OnRun(reason); },
        .clock = {
            .now = [this] { return Now(); },
            .wait_until = [this](std::condition_variable&, std::unique_lock<std::mutex>& lock,
                                 SchedulerClock::TimePoint deadline) { OnWait(lock, deadline); }},
    };
    if (script_.tick_interval.count() > 0) {
      options.tick = [this] { Record('T'); };
      options.tick_interval = script_.tick_interval;
    }
    Scheduler s(std::move(options));
    scheduler_ = &s;
    s.Start();
    std::unique_lock lock(mu_);
    // A real minute at most, so that a scheduler that never reaches the
    // horizon fails the test instead of hanging it.
    EXPECT_TRUE(done_cv_.wait_for(lock, 1min, [&] { return done_; })) << trace_;
    return trace_;
  }

 private:
  using TimePoint = SchedulerClock::TimePoint;
  // Where the clock starts: as a steady clock's, some time after its zero.
  static constexpr TimePoint kOrigin = TimePoint{} + 1000h;

  TimePoint Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  TimePoint Horizon() const { return kOrigin + script_.horizon; }

  void Record(char what) {
    std::lock_guard lock(mu_);
    const auto at = std::chrono::duration_cast<std::chrono::seconds>(now_ - kOrigin);
    trace_ += fmt::format("{}{}{}", trace_.empty() ? "" : " ", what, at.count());
  }

  // The next scripted request when it comes no later than `limit`.
  std::optional<TimePoint> NextRequest(TimePoint limit) {
    std::lock_guard lock(mu_);
    if (next_request_ == script_.requests.size()) return std::nullopt;
    const TimePoint at = kOrigin + script_.requests[next_request_];
    if (at > limit) return std::nullopt;
    return at;
  }
  // Moves the clock to `at` and makes the request due there; the
  // scheduler's lock must not be held.
  void Request(TimePoint at) {
    {
      std::lock_guard lock(mu_);
      now_ = at;
      ++next_request_;
    }
    Record(scheduler_->RunNow() ? 'N' : 'J');
  }
  void Finish() {
    scheduler_->Stop();
    std::lock_guard lock(mu_);
    done_ = true;
    done_cv_.notify_all();
  }

  void OnWait(std::unique_lock<std::mutex>& lock, TimePoint deadline) {
    lock.unlock();  // RunNow and Stop take the scheduler's lock
    if (std::optional<TimePoint> at = NextRequest(deadline)) {
      Request(*at);
    } else if (deadline > Horizon()) {
      Finish();
    } else {
      std::lock_guard mine(mu_);
      now_ = deadline;
    }
    lock.lock();
  }

  void OnRun(RunReason reason) {
    Record(reason == RunReason::kRequest ? 'R' : 'S');
    TimePoint end;
    {
      std::lock_guard lock(mu_);
      const size_t i = std::min(runs_++, script_.run_lengths.size() - 1);
      end = now_ + script_.run_lengths[i];
    }
    // Requests that come while the run lasts.
    while (std::optional<TimePoint> at = NextRequest(end - 1ns)) Request(*at);
    {
      std::lock_guard lock(mu_);
      now_ = end;
    }
    if (end > Horizon()) Finish();
  }

  const Script script_;
  Scheduler* scheduler_ = nullptr;
  std::mutex mu_;
  std::condition_variable done_cv_;
  TimePoint now_ = kOrigin;
  size_t next_request_ = 0;
  size_t runs_ = 0;
  bool done_ = false;
  std::string trace_;
};

// The period, requests and how they count, without ticks.
TEST(SchedulerTest, ScheduleInVirtualTime) {
  struct Case {
    const char* name;
    Simulation::Script script;
    std::string want;
  };
  const Case cases[] = {
      {"the period counts from the end of each run",
       {.period = 600s, .run_lengths = {120s}, .horizon = 2000s},
       "S600 S1320"},
      {"a zero period runs back to back",
       {.period = 0s, .run_lengths = {10s}, .horizon = 35s},
       "S0 S10 S20 S30"},
      {"a request runs at once and keeps the scheduled run that is still ahead",
       {.period = 600s, .run_lengths = {60s}, .requests = {100s}, .horizon = 1000s},
       "N100 R100 S600"},
      {"a request that ends past the scheduled time counts the period from its end",
       {.period = 600s, .run_lengths = {60s}, .requests = {570s}, .horizon = 1300s},
       "N570 R570 S1230"},
      {"requests during a run give one more run, and only the first is new",
       {.period = 600s,
        .run_lengths = {60s},
        .requests = {100s, 130s, 140s, 150s},
        .horizon = 1000s},
       "N100 R100 N130 J140 J150 R160 S600"},
      {"a request during a scheduled run follows it, the next period unchanged",
       {.period = 600s, .run_lengths = {60s}, .requests = {620s}, .horizon = 1300s},
       "S600 N620 R660 S1260"},
      {"each run takes in the requests made while the one before ran",
       {.period = 1h, .run_lengths = {10s}, .requests = {5s, 5s, 20s, 21s, 40s}, .horizon = 100s},
       "N5 R5 N5 R15 N20 J21 R25 N40 R40"},
      {"a period too long for the clock never comes",
       {.period = std::chrono::nanoseconds::max(),
        .run_lengths = {10s},
        .requests = {50s},
        .horizon = 100s},
       "N50 R50"},
      {"an offset moves the first scheduled run once; the runs stay one period apart",
       {.period = 600s, .offset = 250s, .run_lengths = {0s}, .horizon = 2100s},
       "S850 S1450 S2050"},
      {"an offset counts with the period from the end of each run",
       {.period = 600s, .offset = 599s, .run_lengths = {30s}, .horizon = 2500s},
       "S1199 S1829 S2459"},
      {"a request before the moved run leaves it where it was",
       {.period = 600s, .offset = 250s, .run_lengths = {60s}, .requests = {100s}, .horizon = 900s},
       "N100 R100 S850"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Simulation(c.script).Trace(), c.want) << c.name;
  }
}

// Tick times and the run starts and ends of a trace, in seconds.
struct TickTrace {
  std::vector<long> ticks;
  std::vector<std::pair<long, long>> runs;  // start, end
};

TickTrace ParseTrace(const std::string& trace, const std::vector<std::chrono::seconds>& lengths) {
  TickTrace out;
  size_t runs = 0;
  for (size_t at = 0; at < trace.size();) {
    size_t end = trace.find(' ', at);
    if (end == std::string::npos) end = trace.size();
    const char what = trace[at];
    const long second = std::stol(trace.substr(at + 1, end - at - 1));
    if (what == 'T') out.ticks.push_back(second);
    if (what == 'S' || what == 'R') {
      const long length = lengths[std::min(runs++, lengths.size() - 1)].count();
      out.runs.emplace_back(second, second + length);
    }
    at = end + 1;
  }
  return out;
}

// The watchdog's bound: a tick right before each run, and from one tick to
// the next at most the interval, or the run between them; never two ticks
// at one moment.
TEST(SchedulerTest, KeepAlivesInVirtualTime) {
  struct Case {
    const char* name;
    Simulation::Script script;
  };
  const Case cases[] = {
      {"scheduled runs longer than the interval",
       {.period = 100s, .tick_interval = 30s, .run_lengths = {45s}, .horizon = 1000s}},
      {"runs back to back",
       {.period = 0s, .tick_interval = 30s, .run_lengths = {20s, 50s, 5s}, .horizon = 300s}},
      {"requests between ticks and during runs",
       {.period = 10min,
        .tick_interval = 30s,
        .run_lengths = {40s},
        .requests = {29s, 31s, 50s, 65s, 700s, 701s},
        .horizon = 1500s}},
      {"an interval longer than the period",
       {.period = 20s, .tick_interval = 1min, .run_lengths = {1s}, .horizon = 300s}},
  };
  for (const Case& c : cases) {
    const std::string trace = Simulation(c.script).Trace();
    const TickTrace t = ParseTrace(trace, c.script.run_lengths);
    const long interval =
        std::chrono::duration_cast<std::chrono::seconds>(c.script.tick_interval).count();
    ASSERT_FALSE(t.runs.empty()) << c.name << ": " << trace;
    ASSERT_EQ(t.ticks.front(), 0) << c.name << ": " << trace;
    for (const auto& [start, end] : t.runs) {
      const bool ticked = trace.find(fmt::format("T{} S{}", start, start)) != std::string::npos ||
                          trace.find(fmt::format("T{} R{}", start, start)) != std::string::npos;
      EXPECT_TRUE(ticked) << c.name << ": no tick right before the run at " << start << ": "
                          << trace;
    }
    for (size_t i = 1; i < t.ticks.size(); ++i) {
      const long from = t.ticks[i - 1];
      const long to = t.ticks[i];
      EXPECT_LT(from, to) << c.name << ": two ticks at " << to << ": " << trace;
      long bound = interval;
      for (const auto& [start, end] : t.runs) {
        if (start >= from && start < to) bound = end - start;
      }
      EXPECT_LE(to - from, bound) << c.name << ": silence from " << from << " to " << to << ": "
                                  << trace;
    }
  }
}

// The whole trace of a small case: the tick before the run comes at the
// run's time, not an interval earlier.
TEST(SchedulerTest, TickRightBeforeEachRun) {
  EXPECT_EQ(Simulation({.period = 100s,
                        .tick_interval = 30s,
                        .run_lengths = {45s},
                        .requests = {160s},
                        .horizon = 170s})
                .Trace(),
            "T0 T30 T60 T90 T100 S100 T145 N160 T160 R160");
}

TEST(SplayOffsetTest, StaysInsideTheSplayAndDependsOnlyOnTheHostId) {
  const std::chrono::nanoseconds splay = 5min;
  std::set<int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = fmt::format("6f1c2a3e-0000-4000-8000-{:012x}", i);
    const std::chrono::nanoseconds offset = SplayOffset(id, splay);
    EXPECT_GE(offset.count(), 0) << id;
    EXPECT_LT(offset, splay) << id;
    EXPECT_EQ(SplayOffset(id, splay), offset) << id;
    seen.insert(offset.count());
  }
  // Host IDs one character apart must not land together: all 200 differ.
  EXPECT_EQ(seen.size(), 200u);
  // Spread over the splay, not bunched: each fifth holds some of them.
  std::array<int, 5> fifths{};
  for (int64_t o : seen) ++fifths[static_cast<size_t>(o * 5 / splay.count())];
  for (int n : fifths) EXPECT_GE(n, 20);
}

TEST(SplayOffsetTest, NoSplayNoOffset) {
  const struct {
    std::chrono::nanoseconds splay;
    std::chrono::nanoseconds want;
  } cases[] = {{0s, 0s}, {-5s, 0s}, {1ns, 0s}};
  for (const auto& c : cases) {
    EXPECT_EQ(SplayOffset("6f1c2a3e-0000-4000-8000-000000000001", c.splay), c.want)
        << c.splay.count();
  }
}

}  // namespace
}  // namespace trel::metadata_daemon
