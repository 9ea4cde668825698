#include "bridge/delivery_queue.h"

#include <utility>

namespace bridge {
namespace {

constexpr size_t kFirstCapacity = 8;

}  // namespace

DeliveryQueue::Put DeliveryQueue::Drop() {
  const bool first = !dropping_;
  dropping_ = true;
  return first ? Put::kDroppedFirstOfRun : Put::kDropped;
}

DeliveryQueue::Put DeliveryQueue::Push(QueuedMsg msg) {
  const size_t size = msg.bytes.size();
  if (WouldDrop(size)) return Drop();
  if (count_ == capacity_) {
    const size_t grown = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
    auto ring = std::make_unique<QueuedMsg[]>(grown);
    for (size_t i = 0; i < count_; ++i) ring[i] = std::move(ring_[(head_ + i) & (capacity_ - 1)]);
    ring_ = std::move(ring);
    capacity_ = grown;
    head_ = 0;
  }
  ring_[(head_ + count_) & (capacity_ - 1)] = std::move(msg);
  ++count_;
  bytes_ += size;
  dropping_ = false;
  return Put::kQueued;
}

std::optional<QueuedMsg> DeliveryQueue::Pop() {
  if (count_ == 0) return std::nullopt;
  QueuedMsg msg = std::move(ring_[head_]);
  head_ = (head_ + 1) & (capacity_ - 1);
  --count_;
  bytes_ -= msg.bytes.size();
  if (count_ == 0) {
    // Run empty: the room goes back (a queue that is drained as fast as it
    // fills keeps going between empty and one message, and keeps its
    // smallest ring).
    if (capacity_ > kFirstCapacity) {
      ring_.reset();
      capacity_ = 0;
    }
    head_ = 0;
  }
  return msg;
}

}  // namespace bridge
