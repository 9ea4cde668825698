// The bound on the calls that hold memory while they stay open: Subscribe
// streams and JetStreamPublish calls waiting for their acknowledgement. Each
// such call takes a permit for as long as it lives; past the bound a new one
// is refused at once, and the calls already open are not affected. Unary
// calls that answer at once (Publish, GetJetStream) take none.
//
// Thread-safety: TryAcquire and the permits' release may run concurrently on
// any thread; one atomic counter, no lock.
//
// Lifetime: must outlive every permit it hands out (the bridge record owns
// it, and outlives every call).
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>

namespace bridge {

class CallLimit {
 public:
  // A held place under the bound; gives it back when destroyed. An empty
  // permit (default-constructed, moved from, or refused) holds nothing.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : limit_(other.limit_) { other.limit_ = nullptr; }
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { Release(); }

    // True when a place is held.
    explicit operator bool() const { return limit_ != nullptr; }

   private:
    friend class CallLimit;
    explicit Permit(CallLimit* limit) : limit_(limit) {}
    void Release();

    CallLimit* limit_ = nullptr;  // null: holds nothing
  };

  // `max` open calls at most; 0 means no bound.
  explicit CallLimit(uint64_t max) : max_(max) {}

  // A permit, or an empty one when `max` calls are open already.
  Permit TryAcquire();

  // The status a refused call ends with: RESOURCE_EXHAUSTED, saying the bound.
  grpc::Status RefusedStatus() const;

  uint64_t max() const { return max_; }
  // The calls open now (a snapshot).
  uint64_t open() const { return open_.load(std::memory_order_relaxed); }

 private:
  const uint64_t max_;             // 0: no bound
  std::atomic<uint64_t> open_{0};  // permits held; counted even without a bound
};

}  // namespace bridge
