#include "base/timer.h"

#include <utility>

namespace trel::base {

Timer::Timer(Callback callback) : callback_(std::move(callback)), thread_([this] { Loop(); }) {}

Timer::~Timer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    shutdown_ = true;
    deadline_.reset();
  }
  cv_.notify_all();
  thread_.join();
}

bool Timer::Reset(std::chrono::nanoseconds delay) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return false;
    // A negative delay would be a deadline in the past: it fires at once.
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
  }
  cv_.notify_all();
  return true;
}

bool Timer::Stop() {
  bool pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending = deadline_.has_value();
    deadline_.reset();
    stopped_ = true;
  }
  cv_.notify_all();
  return pending;
}

bool Timer::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

void Timer::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (shutdown_) return;
    if (!deadline_) {
      cv_.wait(lock);
      continue;
    }
    if (Clock::now() < *deadline_) {
      // Woken early by Reset, Stop or the destructor: look at the state again.
      cv_.wait_until(lock, *deadline_);
      continue;
    }
    deadline_.reset();
    running_ = true;
    lock.unlock();
    callback_(*this);
    lock.lock();
    running_ = false;
  }
}

}  // namespace trel::base
