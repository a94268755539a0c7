/*
 * Tests a timer that runs its callback on a thread of its own. Delays are either zero or an hour,
 * and Counter and Gate hand events between the callback and the test, so no test sleeps or depends
 * on speed. Several tests put the timer in an inner block, because its destructor joins the thread
 * and makes the state read afterwards final. For the same reason, whatever a callback captures is
 * declared before the timer and outlives it.
 */
#include "base/timer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace trel::base {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

// A counter that tests can wait on.
class Counter {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  // Returns at once if the count has already been reached, so a callback that ran before the wait
  // is not missed. The predicate also guards against spurious wake-ups.
  void WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return n_ >= n; });
  }
  int value() {
    std::lock_guard<std::mutex> lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A gate a callback blocks on until the test opens it.
class Gate {
 public:
  // Nothing closes the gate again, so a Wait that comes after Open passes straight through.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Timer, FiresOnceAfterArming) {
  Counter runs;
  {
    Timer timer([&](Timer&) { runs.Add(); });
    ASSERT_TRUE(timer.Reset(nanoseconds(0)));
    runs.WaitFor(1);
  }
  EXPECT_EQ(runs.value(), 1);
}

TEST(Timer, CallbackReArmsItself) {
  Counter runs;
  {
    Timer timer([&](Timer& self) {
      runs.Add();
      // Runs one to four arm the timer again and the fifth does not, so the chain ends by itself
      // at a count of five.
      if (runs.value() < 5) {
        EXPECT_TRUE(self.Reset(nanoseconds(0)));
      }
    });
    // A negative delay is accepted and counts as already due.
    ASSERT_TRUE(timer.Reset(nanoseconds(-1)));
    runs.WaitFor(5);
  }
  EXPECT_EQ(runs.value(), 5);
}

TEST(Timer, ResetReplacesThePendingExpiry) {
  Counter runs;
  Timer timer([&](Timer&) { runs.Add(); });
  ASSERT_TRUE(timer.Reset(hours(1)));
  // If the earlier expiry stayed in force, the wait below would last an hour.
  ASSERT_TRUE(timer.Reset(nanoseconds(0)));
  runs.WaitFor(1);
  EXPECT_EQ(runs.value(), 1);
}

TEST(Timer, StopCancelsAPendingExpiry) {
  Counter runs;
  {
    Timer timer([&](Timer&) { runs.Add(); });
    ASSERT_TRUE(timer.Reset(hours(1)));
    // Stop returns true when it cancelled a pending expiry. The second call finds nothing pending
    // and returns false.
    EXPECT_TRUE(timer.Stop());
    EXPECT_FALSE(timer.Reset(nanoseconds(0))) << "a stopped timer stays disarmed";
    EXPECT_FALSE(timer.Stop());
  }  // the destructor joins the thread: no callback can still be on its way
  EXPECT_EQ(runs.value(), 0);
}

TEST(Timer, StopReturnsWhileTheCallbackRunsAndBlocksItsReArm) {
  Counter started;
  Gate release;
  // Starts as true so that the check at the end proves the callback stored false. It needs no
  // lock, as it is read after the destructor has joined the thread that writes it.
  bool rearmed = true;
  {
    Timer timer([&](Timer& self) {
      started.Add();
      release.Wait();
      rearmed = self.Reset(nanoseconds(0));
    });
    ASSERT_TRUE(timer.Reset(nanoseconds(0)));
    // The callback must have begun before Stop is called; otherwise the expiry could still be
    // pending and Stop would return true.
    started.WaitFor(1);
    EXPECT_TRUE(timer.Running());
    EXPECT_FALSE(timer.Stop()) << "the expiry was consumed by the running callback";
    // The gate has to open before the block ends, or the destructor would wait for ever on the
    // blocked callback.
    release.Open();
  }  // waits for the callback to return
  EXPECT_FALSE(rearmed);
  EXPECT_EQ(started.value(), 1);
}

}  // namespace
}  // namespace trel::base
