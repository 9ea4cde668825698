// One-shot timers for everything in the process that waits with a limit:
// the acknowledgement wait of a JetStream publish and the stall of a
// publish over the outstanding limit. All timers share one thread and one
// clock (std::chrono::steady_clock), so a waiting call parks no thread of
// its own.
//
// Why our own queue rather than grpc::Alarm: the NATS layer needs timers
// too and must not depend on gRPC, and the project keeps one clock for all
// timers. Pending timers are kept in an ordered map keyed by (deadline,
// sequence) rather than a heap with lazy deletion: most acknowledgement
// waits are cancelled within milliseconds of a 30 s deadline, and a map
// drops a cancelled timer at once instead of holding it until it is due.
//
// Thread-safety: every method may be called from any thread, including from
// inside a callback. Callbacks run on the queue's thread, one at a time, in
// deadline order (equal deadlines in scheduling order), without any lock of
// the queue held; they must not block, since every later timer waits for
// them.
//
// Lifetime: destroying a queue stops its thread after the running callback
// (if any) returns; timers still pending are dropped without running.
// Shared() is never destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace common {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Names one scheduled timer. A default-constructed Timer names none.
  struct Timer {
    Clock::time_point at;
    uint64_t seq = 0;
  };

  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // The process's one queue, started on first use.
  static TimerQueue& Shared();

  // Runs `fn` once, on the queue's thread, when `delay` has passed (at once
  // for a delay of zero or less) unless cancelled first. A delay that would
  // carry the deadline past the clock's range (Clock::duration::max(), say)
  // is due at Clock::time_point::max(): in practice never, until cancelled.
  Timer Schedule(Clock::duration delay, std::function<void()> fn);

  // Removes the timer if it has not started to run; `fn` is then destroyed
  // here and never runs. Returns true in that case, false when it has run,
  // is running or was never scheduled. Never waits for a running callback.
  bool Cancel(const Timer& timer);

  // Timers scheduled and not yet run or cancelled (for tests).
  size_t Pending();

 private:
  void Loop();

  using Key = std::pair<Clock::time_point, uint64_t>;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> pending_;  // guarded by mu_; begin() is due first
  uint64_t nextSeq_ = 1;                          // guarded by mu_; 0 names no timer
  bool stop_ = false;                             // guarded by mu_
  std::thread thread_;                            // started last, joined by the destructor
};

}  // namespace common
