/*
 * Spreads n idle streams over child processes. Each child opens its share and reports progress
 * through counters in its page, one slot per kind. The parent sums each slot over the children and
 * adds up their CPU time. A child opens streams in batches of 250 and updates opened, ready and
 * ended after every batch. It then republishes the counts every 5 ms until killed.
 */
#include "holders.h"

#include <algorithm>
#include <string>

#include "loads.h"
#include "support.h"

namespace bench {

StreamHolders::StreamHolders(const std::string& address, int n, int children) {
  for (int i = 0; i < children; ++i) {
    // Splits n through long products: n = 10 over 3 children gives the ranges [0,3), [3,6) and
    // [6,10).
    const int first = static_cast<int>(static_cast<long>(n) * i / children);
    const int last = static_cast<int>(static_cast<long>(n) * (i + 1) / children);
    children_.push_back(std::make_unique<Child>(
        "--hold-child",
        std::vector<std::string>{address, std::to_string(first), std::to_string(last - first)}));
  }
  // Every child is started before any wait, so they connect in parallel.
  for (auto& c : children_) c->WaitReady("stream holder");
}

int StreamHolders::Sum(SlotIndex slot) const {
  uint64_t n = 0;
  for (const auto& c : children_) n += c->count(slot);
  return static_cast<int>(n);
}

double StreamHolders::cpuSeconds() const {
  double s = 0;
  for (const auto& c : children_) s += SampleProc(c->pid()).cpuSeconds;
  return s;
}

int HoldChild(int argc, char** argv) {
  Shared& sh = *MapShared();
  if (argc != 3) return Fail(sh, "usage: --hold-child ADDRESS FIRST N");
  const int first = std::stoi(argv[1]);
  const int n = std::stoi(argv[2]);
  const auto stubs = Connect(argv[0], 1);
  HeldCalls calls(stubs);
  auto publish = [&](int opened) {
    sh.slots[StreamHolders::kOpened].count.store(static_cast<uint64_t>(opened),
                                                 std::memory_order_relaxed);
    sh.slots[StreamHolders::kReady].count.store(static_cast<uint64_t>(calls.ready()),
                                                std::memory_order_relaxed);
    sh.slots[StreamHolders::kEnded].count.store(static_cast<uint64_t>(calls.ended()),
                                                std::memory_order_relaxed);
  };
  // ready follows Connect and comes before any stream opens, so the parent's constructor does not
  // wait for the streams.
  sh.ready.store(1);
  constexpr int kBatch = 250;
  for (int done = 0; done < n;) {
    const int k = std::min(kBatch, n - done);
    calls.OpenStreams(first + done, k);
    done += k;
    publish(done);
  }
  // Keeps refreshing, since ready and ended go on changing after the last batch.
  for (;;) {
    publish(n);
    Sleep(0.005);
  }
}

}  // namespace bench
