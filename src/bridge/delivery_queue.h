// The delivery queue of one Subscribe call: a bounded first-in first-out
// queue of messages, already in their wire form, between the connection's
// read loop (producer) and the call's writes (consumer).
//
// Bounded twice: by message count and by the bytes it holds. Its bounds are
// limits, not reservations: room is taken as messages arrive and given back
// as they leave, so an idle call holds well under a kilobyte whatever its
// bounds.
//
// Not thread-safe: the call guards it with its own lock.
#pragma once

#include <grpcpp/support/slice.h>

#include <cstddef>
#include <deque>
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

  // Whether a message of `size` bytes would be dropped now.
  bool WouldDrop(size_t size) const {
    return items_.size() >= maxMsgs_ || (bytes_ + size > maxBytes_ && !items_.empty());
  }

  // Queues `msg`, or drops it when a bound is reached. A message larger than
  // the byte bound on its own is queued only into an empty queue.
  Put Push(QueuedMsg msg);
  // Records a message dropped without being offered (see WouldDrop()).
  Put Drop();

  // The oldest message; nullopt when empty.
  std::optional<QueuedMsg> Pop();

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  const size_t maxMsgs_;
  const size_t maxBytes_;
  std::deque<QueuedMsg> items_;  // size() <= maxMsgs_
  size_t bytes_ = 0;             // sum of items_' sizes
  bool dropping_ = false;        // the last message offered was dropped
};

}  // namespace bridge
