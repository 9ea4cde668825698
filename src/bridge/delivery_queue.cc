#include "bridge/delivery_queue.h"

namespace bridge {

DeliveryQueue::Put DeliveryQueue::Push(natslayer::MsgPtr msg) {
  if (items_.size() >= capacity_) {
    msg.reset();
    const bool first = !dropping_;
    dropping_ = true;
    return first ? Put::kDroppedFirstOfRun : Put::kDropped;
  }
  items_.push_back(std::move(msg));
  dropping_ = false;
  return Put::kQueued;
}

natslayer::MsgPtr DeliveryQueue::Pop() {
  if (items_.empty()) return nullptr;
  natslayer::MsgPtr msg = std::move(items_.front());
  items_.pop_front();
  return msg;
}

}  // namespace bridge
