// Asynchronous subscriptions over libnats, delivered through libnats's
// shared delivery pool (no thread per subscription).
//
// Delivery contract: the sink's OnMessage runs on a pool thread, one message
// at a time for a given subscription, in arrival order, possibly before
// Create() has returned. It is handed each message libnats delivers; with an
// automatic-unsubscription maximum, exactly that many at most. Once
// Unsubscribe() has returned no further OnMessage starts (one already running
// may still finish). OnComplete runs once, after the last OnMessage has
// returned, when the subscription is over (unsubscribed, its
// automatic-unsubscription maximum reached, or the connection closed);
// nothing is called on the sink after it. The subscription keeps the sink
// alive until then, so a sink may outlive the Subscription handle and the
// caller never needs to wait for delivery to stop.
//
// Between the connection's reader and the pool, libnats keeps its own
// per-subscription backlog (65536 messages or 64 MiB); a sink that returns
// at once keeps it empty. Should it overflow, libnats drops and its error
// reporter writes the slow-consumer line for the subscription.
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
  // invalid queue name"), then libnats refuses a closed ("nats: connection
  // closed") or draining ("nats: connection draining") connection. Returns
  // "" and sets `*out`, or the error text. On failure the sink gets no
  // OnComplete; in the rare case of the connection closing during Create(),
  // a message may still have reached it, and libnats's reference to it is
  // then never released (it cannot tell when its last callback is over).
  static std::string Create(Connection& nc, const std::string& subject, const std::string& queue,
                            std::shared_ptr<MessageSink> sink, std::unique_ptr<Subscription>* out);

  // Unsubscribe(), then releases the handle. libnats's handle itself is
  // destroyed a little later (see subscription.cc); the sink's lifetime is
  // unaffected.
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
