// The delivery queue of one Subscribe call: a bounded first-in first-out
// queue of received NATS messages between the connection's read loop
// (producer) and the call's writes (consumer).
//
// Its capacity is a bound, not a reservation: room is taken as messages
// arrive and given back as they leave, so an idle call holds well under a
// kilobyte whatever its capacity.
//
// Not thread-safe: the call guards it with its own lock.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "natslayer/parser.h"

namespace bridge {

// A received message, copied out of the read buffer: one allocation for
// subject, reply, header block and payload.
class ReceivedMsg {
 public:
  static std::unique_ptr<ReceivedMsg> From(const natslayer::MsgView& m);

  std::string_view subject() const { return View(0, subjectLen_); }
  std::string_view reply() const { return View(subjectLen_, replyLen_); }
  bool hasHeader() const { return hasHeader_; }
  std::string_view header() const { return View(subjectLen_ + replyLen_, headerLen_); }
  std::string_view data() const {
    const size_t at = subjectLen_ + replyLen_ + headerLen_;
    return View(at, bytes_.size() - at);
  }

 private:
  std::string_view View(size_t at, size_t n) const {
    return std::string_view(bytes_).substr(at, n);
  }
  std::string bytes_;
  size_t subjectLen_ = 0;
  size_t replyLen_ = 0;
  size_t headerLen_ = 0;
  bool hasHeader_ = false;
};

using ReceivedMsgPtr = std::unique_ptr<ReceivedMsg>;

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
  Put Push(ReceivedMsgPtr msg);

  // The oldest message; null when empty.
  ReceivedMsgPtr Pop();

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::deque<ReceivedMsgPtr> items_;  // size() <= capacity_
  bool dropping_ = false;                // the last Push() dropped its message
};

}  // namespace bridge
