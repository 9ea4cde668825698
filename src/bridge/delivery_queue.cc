#include "bridge/delivery_queue.h"

namespace bridge {

DeliveryQueue::Put DeliveryQueue::Drop() {
  const bool first = !dropping_;
  dropping_ = true;
  return first ? Put::kDroppedFirstOfRun : Put::kDropped;
}

DeliveryQueue::Put DeliveryQueue::Push(QueuedMsg msg) {
  const size_t size = msg.bytes.size();
  if (WouldDrop(size)) return Drop();
  bytes_ += size;
  items_.push_back(std::move(msg));
  dropping_ = false;
  return Put::kQueued;
}

std::optional<QueuedMsg> DeliveryQueue::Pop() {
  if (items_.empty()) return std::nullopt;
  QueuedMsg msg = std::move(items_.front());
  items_.pop_front();
  bytes_ -= msg.bytes.size();
  return msg;
}

}  // namespace bridge
