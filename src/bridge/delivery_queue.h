// The delivery queue of one Subscribe call: a bounded first-in first-out
// queue of received NATS messages between libnats's delivery (producer) and
// the call's writes (consumer).
//
// Its capacity is a bound, not a reservation: room is taken as messages
// arrive and given back as they leave, so an idle call holds well under a
// kilobyte whatever its capacity.
//
// Not thread-safe: the call guards it with its own lock.
#pragma once

#include <cstddef>
#include <deque>

#include "natslayer/handles.h"

namespace bridge {

class DeliveryQueue {
 public:
  // REQUIRES: capacity > 0.
  explicit DeliveryQueue(size_t capacity) : capacity_(capacity) {}

  enum class Put {
    kQueued,
    kDroppedFirstOfRun,  // dropped, the first since the last message queued
    kDropped,            // dropped, in a run of drops already reported
  };

  // Queues `msg`, or drops (frees) it when the queue is full.
  Put Push(natslayer::MsgPtr msg);

  // The oldest message; null when empty.
  natslayer::MsgPtr Pop();

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::deque<natslayer::MsgPtr> items_;  // size() <= capacity_
  bool dropping_ = false;                // the last Push() dropped its message
};

}  // namespace bridge
