// Subscriptions on a Connection, delivered straight from its read loop.
//
// Delivery contract: the sink's OnMessage runs on the connection's I/O
// thread, one message at a time, in arrival order, possibly before
// Create() has returned. The MsgView's bytes are valid only during the
// call: a sink copies what it keeps (once; that is the message's one copy
// out of the read buffer). OnMessage runs under the connection's
// subscription lock, so it must not block and must not call the
// Connection or any Subscription (except Connection::Post and
// ReportSubscriptionError); anything else is done later, e.g. through
// Connection::Post. Once Unsubscribe() has returned (or the destructor),
// OnMessage is not called again, and the sink may go.
//
// With an automatic-unsubscription maximum, the sink gets at most that
// many messages in all (counting across reconnections); the subscription
// then removes itself.
//
// Thread-safety: a Subscription's methods may be called from any thread,
// but not concurrently on the same Subscription.
//
// Lifetime: the Connection must outlive the Subscription; the sink must
// outlive the subscription's delivery (until Unsubscribe() returns).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "natslayer/connection.h"
#include "natslayer/parser.h"
#include "natslayer/status.h"

namespace natslayer {

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void OnMessage(const MsgView& msg) = 0;
};

// A subscription's state in the connection's registry; guarded by the
// connection's subscription lock.
struct SubState {
  std::string subject;
  std::string queue;
  uint64_t sid = 0;
  MessageSink* sink = nullptr;
  uint64_t max = 0;        // automatic-unsubscription maximum; 0: none
  uint64_t delivered = 0;  // messages handed to the sink so far
  bool registered = false;
  // The server was given the maximum (an UNSUB with a count) and ends the
  // subscription itself; false when the count was over kMaxUnsubCount.
  bool serverCounts = false;
};

class Subscription {
 public:
  // Subscribes to `subject` (in queue group `queue` when not empty).
  // Checked first: the subject (not empty, no blank, tab, CR or LF, no
  // empty token) and queue name ("nats: invalid subject", "nats: invalid
  // queue name"), then the connection's state ("nats: connection closed",
  // "nats: connection draining") and the server's maximum control line.
  // The SUB goes out at once when connected, else after the reconnection;
  // nothing waits for the server. Sets `*out` on success.
  static Status Create(Connection& nc, std::string subject, std::string queue, MessageSink* sink,
                       std::unique_ptr<Subscription>* out);

  // Unsubscribe().
  ~Subscription();

  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Asks the server (and the connection) to end the subscription after
  // `max` messages in all. "nats: invalid subscription" when it is no
  // longer registered, "nats: connection closed" when the connection is.
  Status AutoUnsubscribe(int max);

  // Ends the subscription: sends UNSUB while it is still registered and
  // the connection is up (a drain in progress takes care of it itself).
  // Idempotent. Afterwards the sink is never called again.
  void Unsubscribe();

  const std::string& subject() const { return state_.subject; }

 private:
  Subscription(Connection& nc) : nc_(nc) {}

  Connection& nc_;
  SubState state_;  // registered in nc_'s registry while state_.registered
  bool unsubscribed_ = false;
};

}  // namespace natslayer
