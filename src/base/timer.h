// A one-shot timer that runs its callback on a thread of its own.
//
// Reset arms the timer: the callback runs once, `delay` later, on the timer's
// thread, and is given the timer. The callback may call Reset on it to run
// again, which is how a periodic job that never overlaps itself is built:
// each run starts one delay after the previous one ended.
//
// Stop disarms the timer for good: a pending expiry is cancelled and later
// Reset calls (one made by a callback running at that moment included) do
// nothing. Stop never waits for a running callback; the destructor does.
//
// All members are thread-safe. The callback must not destroy its timer.
#ifndef TREL_BASE_TIMER_H_
#define TREL_BASE_TIMER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace trel::base {

class Timer {
 public:
  using Callback = std::function<void(Timer&)>;

  // Starts the timer's thread, unarmed.
  explicit Timer(Callback callback);
  // Stops the timer and waits for a running callback to return.
  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer to fire once after `delay` (at once when zero or
  // negative), replacing any pending expiry. Returns false, doing nothing,
  // once the timer has been stopped.
  bool Reset(std::chrono::nanoseconds delay);

  // Cancels a pending expiry and disarms the timer for good. Returns at once,
  // even while the callback runs. Returns whether an expiry was pending.
  bool Stop();

  // Whether the callback is running at this moment.
  bool Running() const;

 private:
  using Clock = std::chrono::steady_clock;

  void Loop();

  Callback callback_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> deadline_;  // armed when set
  bool stopped_ = false;
  bool running_ = false;
  bool shutdown_ = false;  // the thread is to end
  std::thread thread_;     // last: starts once the fields above exist
};

}  // namespace trel::base

#endif  // TREL_BASE_TIMER_H_
