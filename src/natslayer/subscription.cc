#include "natslayer/subscription.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "natslayer/errors.h"
#include "natslayer/subject.h"

namespace natslayer {
namespace {

// libnats 3.4's reader may still be working with a subscription that it
// looked up just before an unsubscription removed it, without holding a
// reference of its own; destroying the handle at once can free the
// subscription under it (seen as heap corruption when calls end while
// messages flow). Released handles therefore wait a grace period, far
// longer than the reader needs for one message, before they are destroyed.
// Each release destroys the handles whose grace has run out; the few left
// when releases stop stay until the process ends.
class ReleasedHandles {
 public:
  static ReleasedHandles& Instance() {
    static auto* instance = new ReleasedHandles();  // never destroyed
    return *instance;
  }

  void Release(natsSubscription* sub) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<natsSubscription*> due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      while (!waiting_.empty() && now - waiting_.front().first >= kGrace) {
        due.push_back(waiting_.front().second);
        waiting_.pop_front();
      }
      waiting_.emplace_back(now, sub);
    }
    for (natsSubscription* s : due) natsSubscription_Destroy(s);
  }

 private:
  static constexpr std::chrono::seconds kGrace{2};
  std::mutex mu_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, natsSubscription*>> waiting_;
};

// libnats's closure for one subscription: keeps the sink alive until the
// completion callback, which libnats runs after the last message callback.
struct Closure {
  std::shared_ptr<MessageSink> sink;
};

void OnMsg(natsConnection* /*nc*/, natsSubscription* /*sub*/, natsMsg* msg, void* closure) {
  static_cast<Closure*>(closure)->sink->OnMessage(MsgPtr(msg));
}

void OnComplete(void* closure) {
  auto* c = static_cast<Closure*>(closure);
  c->sink->OnComplete();
  delete c;
}

}  // namespace

std::string Subscription::Create(Connection& nc, const std::string& subject,
                                 const std::string& queue, std::shared_ptr<MessageSink> sink,
                                 std::unique_ptr<Subscription>* out) {
  if (!IsValidSubscribeSubject(subject)) return std::string(errtext::kInvalidSubject);
  if (!IsValidQueueName(queue)) return std::string(errtext::kInvalidQueueName);

  auto* closure = new Closure{std::move(sink)};
  natsSubscription* sub = nullptr;
  natsStatus s = queue.empty()
                     ? natsConnection_Subscribe(&sub, nc.raw(), subject.c_str(), &OnMsg, closure)
                     : natsConnection_QueueSubscribe(&sub, nc.raw(), subject.c_str(), queue.c_str(),
                                                     &OnMsg, closure);
  if (s != NATS_OK) {
    delete closure;  // no subscription, so no callback can have it
    return OperationErrorText(s);
  }
  s = natsSubscription_SetOnCompleteCB(sub, &OnComplete, closure);
  if (s != NATS_OK) {
    // The subscription closed already (the connection went away in between).
    // A message callback may still be running with the closure, so it is
    // left to the process rather than freed under it.
    ReleasedHandles::Instance().Release(sub);
    return std::string(errtext::kConnectionClosed);
  }
  out->reset(new Subscription(nc, sub));
  return std::string();
}

Subscription::~Subscription() {
  Unsubscribe();
  ReleasedHandles::Instance().Release(sub_);
}

std::string Subscription::AutoUnsubscribe(int max) {
  natsStatus s = natsSubscription_AutoUnsubscribe(sub_, max);
  return s == NATS_OK ? std::string() : OperationErrorText(s);
}

void Subscription::Unsubscribe() {
  if (unsubscribed_) return;
  unsubscribed_ = true;
  const natsConnStatus st = natsConnection_Status(nc_.raw());
  if (st == NATS_CONN_STATUS_DRAINING_SUBS || st == NATS_CONN_STATUS_DRAINING_PUBS) return;
  natsSubscription_Unsubscribe(sub_);
}

}  // namespace natslayer
