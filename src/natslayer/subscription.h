// Asynchronous subscriptions over libnats, delivered through libnats's
// shared delivery pool (no thread per subscription).
//
// Delivery contract: the sink's OnMessage runs on a pool thread, one message
// at a time for a given subscription, in arrival order. OnComplete runs once,
// after the last OnMessage has returned, when the subscription is over
// (unsubscribed, its automatic-unsubscription maximum reached, or the
// connection closed); nothing is called on the sink after it. The
// subscription keeps the sink alive until then, so a sink may outlive the
// Subscription handle and the caller never needs to wait for delivery to stop.
//
// Thread-safety: a Subscription's methods may be called from any thread, but
// not concurrently on the same Subscription.
#pragma once

#include <memory>
#include <string>

#include "natslayer/connection.h"
#include "natslayer/handles.h"

namespace natslayer {

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Must not block: it runs on a thread shared by many subscriptions.
  virtual void OnMessage(MsgPtr msg) = 0;
  virtual void OnComplete() {}
};

class Subscription {
 public:
  // Subscribes to `subject` (in queue group `queue` when not empty). The
  // subject and queue are checked first ("nats: invalid subject", "nats:
  // invalid queue name"). Returns "" and sets `*out`, or the error text.
  static std::string Create(Connection& nc, const std::string& subject, const std::string& queue,
                            std::shared_ptr<MessageSink> sink, std::unique_ptr<Subscription>* out);

  // Unsubscribe(), then releases the handle.
  ~Subscription();

  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Asks the server and libnats to end the subscription after `max`
  // messages in all. Returns "" or the error text.
  std::string AutoUnsubscribe(int max);

  // Ends the subscription; its result is ignored. Sends UNSUB only while the
  // subscription is still registered; leaves it to a connection drain in
  // progress. Idempotent.
  void Unsubscribe();

  natsSubscription* raw() const { return sub_; }

 private:
  Subscription(Connection& nc, natsSubscription* sub) : nc_(nc), sub_(sub) {}
  Connection& nc_;
  natsSubscription* sub_;  // owned
  bool unsubscribed_ = false;
};

}  // namespace natslayer
