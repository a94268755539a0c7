#include "programs/trel-ssh-metadata/scheduler.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace trel::metadata_daemon {

namespace {

Scheduler::Options WithSteadyClock(Scheduler::Options options) {
  SchedulerClock& clock = options.clock;
  if (!clock.now) clock.now = [] { return std::chrono::steady_clock::now(); };
  if (!clock.wait_until) {
    clock.wait_until = [](std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          SchedulerClock::TimePoint deadline) {
      if (deadline == SchedulerClock::TimePoint::max()) {
        cv.wait(lock);
      } else {
        cv.wait_until(lock, deadline);
      }
    };
  }
  return options;
}

}  // namespace

std::chrono::nanoseconds SplayOffset(std::string_view host_id, std::chrono::nanoseconds splay) {
  if (splay.count() <= 0) return std::chrono::nanoseconds(0);
  // FNV-1a, then a 64-bit finaliser (splitmix64's) so that IDs differing in
  // one character land far apart and the low bits taken by the modulo are
  // as good as the high ones.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : host_id) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return std::chrono::nanoseconds(static_cast<int64_t>(h % static_cast<uint64_t>(splay.count())));
}

Scheduler::Scheduler(Options options) : options_(WithSteadyClock(std::move(options))) {}

Scheduler::~Scheduler() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

Scheduler::TimePoint Scheduler::Later(TimePoint from, std::chrono::nanoseconds d) {
  const auto step = std::chrono::duration_cast<TimePoint::duration>(d);
  if (step.count() > 0 && step > TimePoint::max() - from) return TimePoint::max();
  return from + step;
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  due_ = Later(Later(options_.clock.now(), options_.period),
               std::max(options_.offset, std::chrono::nanoseconds(0)));
  thread_ = std::thread([this] { Loop(); });
}

bool Scheduler::RunNow(const std::function<void()>& announce) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || requested_) return false;
    requested_ = true;
    if (announce) announce();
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
  TimePoint next_tick = options_.clock.now();
  // Whether the tick before the run that is due has been given.
  bool ticked_before_run = false;
  for (;;) {
    if (stopped_) return;
    const TimePoint now = options_.clock.now();
    if (requested_ || (due_ && now >= *due_)) {
      if (Ticking() && !ticked_before_run) {
        // Whoever watches must not count the wait before a run and the run
        // as one silence. Then the state is looked at again: Stop may have
        // come meanwhile.
        lock.unlock();
        options_.tick();
        lock.lock();
        ticked_before_run = true;
        continue;
      }
      ticked_before_run = false;
      const RunReason reason = requested_ ? RunReason::kRequest : RunReason::kSchedule;
      const std::optional<TimePoint> planned = due_;
      requested_ = false;
      due_.reset();
      running_ = true;
      lock.unlock();
      options_.run(reason);
      lock.lock();
      running_ = false;
      if (stopped_) return;
      const TimePoint end = options_.clock.now();
      // A requested run leaves a scheduled one that is still ahead where it
      // was; every other run counts the period from its end.
      if (reason == RunReason::kRequest && planned && *planned > end) {
        due_ = planned;
      } else {
        due_ = Later(end, options_.period);
      }
      next_tick = end;  // tick after each run: it may have taken long
      continue;
    }
    if (Ticking() && now >= next_tick) {
      lock.unlock();
      options_.tick();
      lock.lock();
      next_tick = Later(options_.clock.now(), options_.tick_interval);
      continue;
    }
    TimePoint wake = due_ ? *due_ : TimePoint::max();
    if (Ticking() && next_tick < wake) wake = next_tick;
    options_.clock.wait_until(cv_, lock, wake);
  }
}

}  // namespace trel::metadata_daemon
