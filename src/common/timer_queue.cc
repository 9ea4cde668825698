#include "common/timer_queue.h"

#include "common/duration.h"

namespace common {

TimerQueue::TimerQueue() : thread_([this] { Loop(); }) {}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
  // Destroy the dropped callbacks outside the lock: they may own objects
  // whose destructors schedule or cancel timers.
  std::map<Key, std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dropped.swap(pending_);
  }
}

TimerQueue& TimerQueue::Shared() {
  // Never destroyed: timers may be scheduled and cancelled from any thread
  // until the process ends, static destruction included.
  static TimerQueue* shared = new TimerQueue();
  return *shared;
}

TimerQueue::Timer TimerQueue::Schedule(Clock::duration delay, std::function<void()> fn) {
  // now + delay wraps for delays near the clock's range (a wait of
  // INT64_MAX ns would fall due at once); DeadlineAfter saturates instead.
  const Clock::time_point at = DeadlineAfter(Clock::now(), delay.count());
  bool earliest;
  Timer t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    t = Timer{at, nextSeq_++};
    auto it = pending_.emplace(Key{t.at, t.seq}, std::move(fn)).first;
    earliest = it == pending_.begin();
  }
  // Only a new earliest deadline changes how long the thread must sleep.
  if (earliest) cv_.notify_one();
  return t;
}

bool TimerQueue::Cancel(const Timer& timer) {
  if (timer.seq == 0) return false;
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(Key{timer.at, timer.seq});
    if (it == pending_.end()) return false;
    fn = std::move(it->second);
    pending_.erase(it);
  }
  // `fn` is destroyed here, outside the lock. A removed earliest timer needs
  // no wake-up: the thread finds nothing due and sleeps again.
  return true;
}

size_t TimerQueue::Pending() {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.size();
}

void TimerQueue::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (pending_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = pending_.begin();
    // A copy: the node may be cancelled while the lock is released.
    const Clock::time_point due = first->first.first;
    if (due > Clock::now()) {
      cv_.wait_until(lock, due);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    pending_.erase(first);
    lock.unlock();
    fn();
    fn = nullptr;  // whatever it owns goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace common
