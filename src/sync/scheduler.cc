#include "sync/scheduler.h"

#include <utility>

namespace trel::sync {

Scheduler::Scheduler(Options options) : options_(std::move(options)) {}

Scheduler::~Scheduler() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  due_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.period);
  thread_ = std::thread([this] { Loop(); });
}

bool Scheduler::RunNow() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    requested_ = true;
  }
  cv_.notify_all();
  return true;
}

void Scheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    due_.reset();
    requested_ = false;
  }
  cv_.notify_all();
}

bool Scheduler::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Scheduler::Loop() {
  std::unique_lock lock(mu_);
  // The first tick comes at once: whoever watches has been waiting since
  // the daemon said it was ready.
  Clock::time_point next_tick = Clock::now();
  for (;;) {
    if (stopped_) return;
    const Clock::time_point now = Clock::now();
    if (Ticking() && now >= next_tick) {
      lock.unlock();
      options_.tick();
      lock.lock();
      next_tick =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.tick_interval);
      continue;
    }
    if (requested_ || (due_ && now >= *due_)) {
      const RunReason reason = requested_ ? RunReason::kRequest : RunReason::kSchedule;
      const std::optional<Clock::time_point> planned = due_;
      requested_ = false;
      due_.reset();
      running_ = true;
      lock.unlock();
      options_.run(reason);
      lock.lock();
      running_ = false;
      if (stopped_) return;
      const Clock::time_point end = Clock::now();
      // A requested run leaves a scheduled one that is still ahead where it
      // was; every other run counts the period from its end.
      if (reason == RunReason::kRequest && planned && *planned > end) {
        due_ = planned;
      } else {
        due_ = end + std::chrono::duration_cast<Clock::duration>(options_.period);
      }
      next_tick = end;  // tick after each run: it may have taken long
      continue;
    }
    std::optional<Clock::time_point> wake = due_;
    if (Ticking() && (!wake || next_tick < *wake)) wake = next_tick;
    if (wake) {
      cv_.wait_until(lock, *wake);
    } else {
      cv_.wait(lock);
    }
  }
}

}  // namespace trel::sync
