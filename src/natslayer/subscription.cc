// Subscriptions: registration in the connection's registry and the SUB and
// UNSUB lines. Delivery itself is in read_loop.cc (Connection::OnMsg);
// re-subscription after a reconnection in connection.cc (Established).
#include "natslayer/subscription.h"

#include "common/log.h"
#include "natslayer/errors.h"
#include "natslayer/subject.h"

namespace natslayer {

Status Subscription::Create(Connection& nc, std::string subject, std::string queue,
                            MessageSink* sink, std::unique_ptr<Subscription>* out) {
  if (!IsValidSubscribeSubject(subject)) {
    return Status(Status::Code::kInvalidArgument, errtext::kInvalidSubject);
  }
  if (!IsValidQueueName(queue)) {
    return Status(Status::Code::kInvalidArgument, errtext::kInvalidQueueName);
  }
  std::unique_ptr<Subscription> sub(new Subscription(nc));
  SubState& s = sub->state_;
  s.subject = std::move(subject);
  s.queue = std::move(queue);
  s.sink = sink;

  std::lock_guard<std::mutex> lock(nc.mu_);
  using State = Connection::State;
  if (nc.state_ == State::kClosed) {
    return Status(Status::Code::kClosed, errtext::kConnectionClosed);
  }
  if (nc.state_ == State::kDrainingSubs || nc.state_ == State::kDrainingPubs) {
    return Status(Status::Code::kDraining, errtext::kConnectionDraining);
  }
  {
    std::lock_guard<std::mutex> subsLock(nc.subsMu_);
    s.sid = nc.nextSid_;
    const size_t args = SubArgsLength(s.subject, s.queue, s.sid);
    if (args > nc.info_.maxControlLine) {
      // The server would close the connection on such a line: refuse it here.
      return Status(Status::Code::kTooLarge,
                    common::Sprintf("nats: subject or queue name too long: the protocol line "
                                    "would be %zu bytes, the server accepts %zu",
                                    args, nc.info_.maxControlLine));
    }
    ++nc.nextSid_;
    s.registered = true;
    nc.subs_.emplace(s.sid, &s);
  }
  // While reconnecting, the registry is sent when the connection is back.
  if (nc.state_ == State::kConnected) {
    std::string line;
    AppendSub(&line, s.subject, s.queue, s.sid);
    nc.pending_.Append(line);
    nc.ScheduleWriteLocked();
  }
  *out = std::move(sub);
  return Status::OK();
}

Subscription::~Subscription() { Unsubscribe(); }

Status Subscription::AutoUnsubscribe(int max) {
  std::lock_guard<std::mutex> lock(nc_.mu_);
  if (nc_.state_ == Connection::State::kClosed) {
    return Status(Status::Code::kClosed, errtext::kConnectionClosed);
  }
  {
    std::lock_guard<std::mutex> subsLock(nc_.subsMu_);
    if (!state_.registered || max <= 0) {
      return Status(Status::Code::kNotFound, errtext::kInvalidSubscription);
    }
    state_.max = static_cast<uint64_t>(max);
    if (state_.delivered >= state_.max) {
      // Already had that many: it ends now.
      state_.registered = false;
      nc_.subs_.erase(state_.sid);
    }
    state_.serverCounts = state_.registered && state_.max <= kMaxUnsubCount;
  }
  // A count the server cannot read is not sent: OnMsg unsubscribes once
  // it is reached.
  if (nc_.state_ == Connection::State::kConnected && (!state_.registered || state_.serverCounts)) {
    std::string line;
    AppendUnsub(&line, state_.sid, state_.registered ? state_.max : 0);
    nc_.pending_.Append(line);
    nc_.ScheduleWriteLocked();
  }
  return Status::OK();
}

void Subscription::Unsubscribe() {
  if (unsubscribed_) return;
  unsubscribed_ = true;
  std::lock_guard<std::mutex> lock(nc_.mu_);
  bool wasRegistered;
  {
    std::lock_guard<std::mutex> subsLock(nc_.subsMu_);
    wasRegistered = state_.registered;
    if (wasRegistered) {
      state_.registered = false;
      nc_.subs_.erase(state_.sid);
    }
  }
  // While reconnecting nothing is sent: the registry no longer has it.
  if (wasRegistered && nc_.state_ == Connection::State::kConnected) {
    std::string line;
    AppendUnsub(&line, state_.sid);
    nc_.pending_.Append(line);
    nc_.ScheduleWriteLocked();
  }
}

}  // namespace natslayer
