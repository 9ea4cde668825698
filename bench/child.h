// Clients that run in child processes of their own: nb_bench re-executed
// with a hidden flag, so that a client's CPU time is read from its own
// /proc entry and its gRPC or NATS runtime is not the tool's.
//
// Parent and child share one page of counters (a memfd the child finds on
// descriptor 3): the child writes, the parent reads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

constexpr int kMaxSlots = 64;

// One writer per slot, so slots sit on cache lines of their own.
struct alignas(64) Slot {
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> seen{0};
  std::atomic<uint64_t> errors{0};
};

struct Shared {
  std::atomic<int> ready{0};   // the child has started its work
  std::atomic<int> failed{0};  // `error` says why
  char error[256] = {};
  Slot slots[kMaxSlots];
};

// The parent's handle on one child: `nb_bench FLAG ARGS...`. Killed when
// the handle goes.
class Child {
 public:
  Child(const std::string& flag, const std::vector<std::string>& args);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  Shared& shared() const { return *shared_; }
  uint64_t count(int slot) const {
    return shared_->slots[slot].count.load(std::memory_order_relaxed);
  }
  bool failed() const { return shared_->failed.load() != 0; }
  std::string error() const;

  // Waits until the child is ready; exits the tool when it failed, died or
  // took more than 10 s.
  void WaitReady(const char* what);
  void Kill();

 private:
  int fd_ = -1;
  Shared* shared_ = nullptr;
  pid_t pid_ = -1;
};

// The child's side: its page of counters, and how it gives up.
Shared* MapShared();
int Fail(Shared& sh, const std::string& why);  // returns the exit code, 1
[[noreturn]] void WaitToBeKilled();

}  // namespace bench
