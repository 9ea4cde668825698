#include "bridge/delivery_queue.h"

namespace bridge {

std::unique_ptr<ReceivedMsg> ReceivedMsg::From(const natslayer::MsgView& m) {
  auto out = std::make_unique<ReceivedMsg>();
  out->bytes_.reserve(m.subject.size() + m.reply.size() + m.header.size() + m.data.size());
  out->bytes_.append(m.subject).append(m.reply).append(m.header).append(m.data);
  out->subjectLen_ = m.subject.size();
  out->replyLen_ = m.reply.size();
  out->headerLen_ = m.header.size();
  out->hasHeader_ = m.hasHeader;
  return out;
}

DeliveryQueue::Put DeliveryQueue::Push(ReceivedMsgPtr msg) {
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

ReceivedMsgPtr DeliveryQueue::Pop() {
  if (items_.empty()) return nullptr;
  ReceivedMsgPtr msg = std::move(items_.front());
  items_.pop_front();
  return msg;
}

}  // namespace bridge
