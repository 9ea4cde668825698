#include "bridge/call_limit.h"

#include <cinttypes>

#include "common/log.h"

namespace bridge {

CallLimit::Permit& CallLimit::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    Release();
    limit_ = other.limit_;
    other.limit_ = nullptr;
  }
  return *this;
}

void CallLimit::Permit::Release() {
  if (limit_ != nullptr) {
    limit_->open_.fetch_sub(1, std::memory_order_relaxed);
    limit_ = nullptr;
  }
}

CallLimit::Permit CallLimit::TryAcquire() {
  // Taken first and given back when over: a refused call costs one more
  // atomic operation, an accepted one a single one.
  const uint64_t before = open_.fetch_add(1, std::memory_order_relaxed);
  if (max_ != 0 && before >= max_) {
    open_.fetch_sub(1, std::memory_order_relaxed);
    return Permit();
  }
  return Permit(this);
}

grpc::Status CallLimit::RefusedStatus() const {
  return grpc::Status(
      grpc::StatusCode::RESOURCE_EXHAUSTED,
      common::Sprintf("too many open calls: this service holds at most %" PRIu64
                      " Subscribe streams and waiting JetStreamPublish calls at once "
                      "(MAX_OPEN_CALLS)",
                      max_));
}

}  // namespace bridge
