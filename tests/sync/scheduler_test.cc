#include "sync/scheduler.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace trel::sync {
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
    // count once.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.RunNow());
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

}  // namespace
}  // namespace trel::sync
