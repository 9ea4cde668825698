// The one timer queue: order, cancellation, re-entry, and that nothing in
// it ever waits for a callback.
#include "common/timer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using common::TimerQueue;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Collects what the callbacks report, and lets the test wait for it.
class Recorder {
 public:
  void Add(int v) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(v);
    cv_.notify_all();
  }
  // Waits until `n` values have been added; false after 5 s.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() >= n; });
  }
  std::vector<int> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> seen_;
};

TEST(TimerQueueTest, RunsInDeadlineOrderNotSchedulingOrder) {
  TimerQueue q;
  Recorder r;
  // Keep the thread busy until everything is scheduled, so that the order
  // seen is the queue's and not that of the Schedule calls.
  std::atomic<bool> release{false};
  q.Schedule(milliseconds(0), [&] {
    while (!release) std::this_thread::sleep_for(milliseconds(1));
  });
  q.Schedule(milliseconds(60), [&] { r.Add(60); });
  q.Schedule(milliseconds(20), [&] { r.Add(20); });
  q.Schedule(milliseconds(40), [&] { r.Add(40); });
  q.Schedule(milliseconds(0), [&] { r.Add(0); });
  q.Schedule(milliseconds(-5), [&] { r.Add(-5); });  // due before the one above
  release = true;
  ASSERT_TRUE(r.WaitFor(5));
  EXPECT_EQ(r.Seen(), (std::vector<int>{-5, 0, 20, 40, 60}));
  EXPECT_EQ(q.Pending(), 0u);
}

TEST(TimerQueueTest, RunsNoEarlierThanItsDelay) {
  TimerQueue q;
  Recorder r;
  const auto start = Clock::now();
  Clock::time_point ranAt;
  q.Schedule(milliseconds(100), [&] {
    ranAt = Clock::now();
    r.Add(1);
  });
  ASSERT_TRUE(r.WaitFor(1));
  EXPECT_GE(ranAt - start, milliseconds(100));
  EXPECT_LT(ranAt - start, milliseconds(1000));
}

TEST(TimerQueueTest, AnEarlierTimerScheduledLaterWakesTheThread) {
  TimerQueue q;
  Recorder r;
  q.Schedule(std::chrono::seconds(30), [&] { r.Add(30); });
  const auto start = Clock::now();
  q.Schedule(milliseconds(10), [&] { r.Add(10); });
  ASSERT_TRUE(r.WaitFor(1));
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  EXPECT_EQ(r.Seen(), std::vector<int>{10});
  EXPECT_EQ(q.Pending(), 1u);
}

// A delay whose deadline lies past the clock's range (an API wait of +Inf
// or 1e10 s reaches the queue as INT64_MAX ns) saturates: the timer waits
// until cancelled, instead of wrapping into the past and running at once,
// and the thread asleep on it still wakes for an earlier timer.
TEST(TimerQueueTest, DelaysPastTheClocksRangeNeverFallDue) {
  TimerQueue q;
  Recorder r;
  const Clock::duration uptime = Clock::now().time_since_epoch();
  ASSERT_GT(uptime, std::chrono::seconds(1));
  const struct {
    const char* name;
    Clock::duration delay;
  } cases[] = {
      {"the longest duration", Clock::duration::max()},
      {"a second past the range", Clock::duration::max() - uptime + std::chrono::seconds(1)},
      {"200 years, within the range", std::chrono::hours(24 * 365 * 200)},
  };
  std::vector<TimerQueue::Timer> far;
  for (int i = 0; i < 3; ++i) far.push_back(q.Schedule(cases[i].delay, [&r, i] { r.Add(i); }));
  q.Schedule(milliseconds(50), [&] { r.Add(50); });
  ASSERT_TRUE(r.WaitFor(1));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(r.Seen(), std::vector<int>{50});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.Cancel(far[i])) << cases[i].name;
  EXPECT_EQ(q.Pending(), 0u);
}

TEST(TimerQueueTest, CancelRemovesAPendingTimerOnly) {
  TimerQueue q;
  Recorder r;
  auto owned = std::make_shared<int>(0);
  const TimerQueue::Timer t = q.Schedule(milliseconds(50), [&, owned] { r.Add(1); });
  EXPECT_EQ(owned.use_count(), 2);
  EXPECT_TRUE(q.Cancel(t));
  EXPECT_EQ(owned.use_count(), 1) << "a cancelled callback is destroyed by Cancel";
  EXPECT_FALSE(q.Cancel(t)) << "a second Cancel finds nothing";
  EXPECT_FALSE(q.Cancel(TimerQueue::Timer{})) << "the empty Timer names nothing";

  const TimerQueue::Timer ran = q.Schedule(milliseconds(0), [&] { r.Add(2); });
  ASSERT_TRUE(r.WaitFor(1));
  EXPECT_FALSE(q.Cancel(ran)) << "a timer that ran cannot be cancelled";
  std::this_thread::sleep_for(milliseconds(100));  // past the cancelled one's deadline
  EXPECT_EQ(r.Seen(), std::vector<int>{2});
}

TEST(TimerQueueTest, CallbacksMayScheduleAndCancel) {
  TimerQueue q;
  Recorder r;
  TimerQueue::Timer victim = q.Schedule(milliseconds(200), [&] { r.Add(-1); });
  q.Schedule(milliseconds(0), [&] {
    r.Add(1);
    r.Add(q.Cancel(victim) ? 2 : -2);
    q.Schedule(milliseconds(0), [&] { r.Add(3); });
  });
  ASSERT_TRUE(r.WaitFor(3));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(r.Seen(), (std::vector<int>{1, 2, 3}));
}

TEST(TimerQueueTest, CancelNeverWaitsForARunningCallback) {
  TimerQueue q;
  std::atomic<bool> running{false};
  std::atomic<bool> release{false};
  const TimerQueue::Timer t = q.Schedule(milliseconds(0), [&] {
    running = true;
    while (!release) std::this_thread::sleep_for(milliseconds(1));
  });
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (!running && Clock::now() < until) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(running);
  const auto start = Clock::now();
  EXPECT_FALSE(q.Cancel(t));
  EXPECT_LT(Clock::now() - start, milliseconds(100));
  release = true;
}

TEST(TimerQueueTest, DestructionDropsPendingTimersUnrun) {
  std::atomic<bool> ran{false};
  auto owned = std::make_shared<int>(0);
  const auto start = Clock::now();
  {
    TimerQueue q;
    q.Schedule(std::chrono::seconds(30), [&ran, owned] { ran = true; });
    EXPECT_EQ(owned.use_count(), 2);
  }
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  EXPECT_FALSE(ran);
  EXPECT_EQ(owned.use_count(), 1);
}

TEST(TimerQueueTest, ManyThreadsScheduleAndCancelConcurrently) {
  TimerQueue q;
  std::atomic<int> fired{0};
  std::atomic<int> cancelled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto timer = q.Schedule(milliseconds((i + t) % 3), [&] { ++fired; });
        if (i % 2 == 0 && q.Cancel(timer)) ++cancelled;
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (fired + cancelled < 2000 && Clock::now() < until)
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(fired + cancelled, 2000) << "every timer either ran or was cancelled, never both";
  EXPECT_EQ(q.Pending(), 0u);
}

}  // namespace
