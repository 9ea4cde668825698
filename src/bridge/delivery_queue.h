// The delivery queue of one Subscribe call: a bounded first-in first-out
// queue of messages, already in their wire form, between the connection's
// read loop (producer) and the call's writes (consumer).
//
// Bounded twice: by message count and by the bytes it holds. Its bounds are
// limits, not reservations: an idle queue holds no memory at all; room is
// taken as messages arrive (a ring that doubles as needed) and given back
// once the queue runs empty, so a burst leaves nothing behind.
//
// Not thread-safe: the call guards it with its own lock.
#pragma once

#include <grpcpp/support/slice.h>

#include <cstddef>
#include <memory>
#include <optional>

namespace bridge {

// One message of the stream: its nats.Message bytes, or the mark of a
// message that cannot be encoded (its position in the stream matters: the
// call ends when it gets there).
struct QueuedMsg {
  grpc::Slice bytes;
  bool invalidUtf8 = false;
};

class DeliveryQueue {
 public:
  // REQUIRES: maxMsgs > 0, maxBytes > 0.
  DeliveryQueue(size_t maxMsgs, size_t maxBytes) : maxMsgs_(maxMsgs), maxBytes_(maxBytes) {}

  enum class Put {
    kQueued,
    kDroppedFirstOfRun,  // dropped, the first since the last message queued
    kDropped,            // dropped, in a run of drops already reported
  };

  // Whether a message of `size` bytes would be dropped now. A message
  // larger than the byte bound on its own goes only into an empty queue.
  bool WouldDrop(size_t size) const {
    return count_ >= maxMsgs_ || (bytes_ + size > maxBytes_ && count_ > 0);
  }

  // Queues `msg`, or drops it when a bound is reached.
  Put Push(QueuedMsg msg);
  // Records a message dropped without being offered (see WouldDrop()).
  Put Drop();

  // The oldest message; nullopt when empty.
  std::optional<QueuedMsg> Pop();

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  size_t bytes() const { return bytes_; }

 private:
  const size_t maxMsgs_;
  const size_t maxBytes_;
  // A ring of `capacity_` slots; null while the queue has never held
  // anything or has run empty since.
  std::unique_ptr<QueuedMsg[]> ring_;
  size_t capacity_ = 0;  // 0, or a power of two (at most maxMsgs_ rounded up)
  size_t head_ = 0;      // slot of the oldest message
  size_t count_ = 0;     // <= maxMsgs_
  size_t bytes_ = 0;     // sum of the queued messages' sizes
  bool dropping_ = false;  // the last message offered was dropped
};

}  // namespace bridge
