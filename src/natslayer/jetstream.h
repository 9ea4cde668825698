// A JetStream context on the process's NATS connection, built on core
// publish and subscribe: its settings, and the asynchronous publish whose
// acknowledgement comes back on a reply subject of the context's own.
//
// Each context draws a 6-character label and, on its first publish,
// subscribes once to "_INBOX.<label>.*". Every publish registers a pending
// acknowledgement under a fresh 6-character message label in the context's
// outstanding table and goes out with the reply subject
// "_INBOX.<label>.<message label>". Answers on that subscription settle the
// entries; when the connection enters the reconnecting state every entry
// fails with "nats: server is disconnected". At most kMaxOutstanding
// entries may be outstanding: a publish beyond that is held (no thread
// waits for it) until an answer leaves fewer than kMaxOutstanding, or fails
// after kStallWait.
//
// Answers arrive on the connection's I/O thread; each outcome is handed on
// from a task of its own there (Connection::Post), never from inside the
// subscription's delivery.
//
// Thread-safety: a JetStream and a PendingAck may be used from any number
// of threads at once.
//
// Lifetime: the Connection must outlive every JetStream made on it. A
// JetStream lives as long as someone holds it; when the last holder lets go
// its acknowledgement subscription ends and answers still due are dropped,
// so whoever waits for an acknowledgement must hold the context until it
// has its outcome. Do not release the last reference from inside a
// PendingAck or publish callback. A PendingAck may outlive its context.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "natslayer/connection.h"
#include "natslayer/protocol.h"
#include "natslayer/subscription.h"

namespace natslayer {

namespace errtext {
inline constexpr std::string_view kAsyncReplyHandler = "nats: error creating async reply handler";
inline constexpr std::string_view kStalled =
    "nats: stalled with too many outstanding async published messages";
inline constexpr std::string_view kInvalidPubAck = "nats: invalid jetstream publish response";
inline constexpr std::string_view kServerDisconnected = "nats: server is disconnected";
}  // namespace errtext

// Settings of a new context. Empty strings and nullopt mean "not given".
struct JetStreamOptions {
  std::string prefix;                       // API prefix; "." is appended when missing
  std::string domain;                       // overrides `prefix` with "$JS.<domain>.API."
  std::optional<int64_t> requestWaitNanos;  // default 5 s; 0 is kept as given
};

// What one asynchronous publish ends with: an acknowledgement (`err`
// empty, `stream` not empty) or an error text.
struct PubAckResult {
  std::string err;
  std::string stream;
  uint64_t seq = 0;
};

// The pending acknowledgement of one published message. Its outcome is set
// once, by whoever learns it first; it is held until someone asks for it.
class PendingAck {
 public:
  using Callback = std::function<void(const PubAckResult&)>;

  // Hands the outcome to `fn` exactly once: at once on this thread when it
  // is already known, else on the connection's I/O thread (or, for a stall,
  // the timer thread). `fn` must not block. REQUIRES: called at most once.
  void OnOutcome(Callback fn);

 private:
  friend class JetStream;

  // Sets the outcome unless one is set already; the first one wins.
  void Resolve(PubAckResult result);

  std::mutex mu_;
  std::optional<PubAckResult> result_;  // guarded by mu_; set once
  Callback fn_;                         // guarded by mu_; taken when it is called
};

// A message for PublishAsync. The views (payload, header names and values)
// belong to the caller and must stay valid until the publish's callback has
// been called.
struct JetStreamMsg {
  std::string subject;
  std::optional<Header> header;  // nullopt: no request headers
  std::string_view data;
  std::string expectedStream;  // "Nats-Expected-Stream" when not empty
  int64_t ttlNanos = 0;        // "Nats-TTL" as duration text when > 0
};

class JetStream {
 public:
  static constexpr size_t kMaxOutstanding = 4000;
  static constexpr std::chrono::milliseconds kStallWait{200};

  // A fresh context with its own label and empty table. Sends nothing and
  // works in every connection state; cannot fail.
  static std::shared_ptr<JetStream> Create(Connection& nc, const JetStreamOptions& opts);

  ~JetStream();
  JetStream(const JetStream&) = delete;
  JetStream& operator=(const JetStream&) = delete;

  // The settings. The bridge makes no API requests, so they only describe
  // the context.
  const std::string& apiPrefix() const { return apiPrefix_; }
  const std::string& domain() const { return domain_; }
  int64_t requestWaitNanos() const { return requestWaitNanos_; }

  // Called once when the publish step is over: with the pending
  // acknowledgement when the message is in the connection's outbound
  // buffer, or with nullptr and the error text. The acknowledgement wait
  // begins when it is called.
  using Published = std::function<void(std::shared_ptr<PendingAck> paf, std::string err)>;

  // Publishes `msg` with "Nats-Expected-Stream" and "Nats-TTL" set over
  // request headers of exactly those names (no header block when none
  // results). `published` runs on this thread, except when the table is
  // full: then it runs on the I/O thread once an answer frees room, or on
  // the timer thread with errtext::kStalled after kStallWait. Refusals of
  // the core publish are passed on with their texts.
  void PublishAsync(JetStreamMsg msg, Published published);

  // Entries in the outstanding table, held publishes included (for tests).
  size_t Outstanding() const;

 private:
  class Acks;  // the outstanding table; shared with callbacks that may outlive us

  JetStream(Connection& nc, const JetStreamOptions& opts);

  // Hands the answers of the acknowledgement subscription to the table.
  class AckSink final : public MessageSink {
   public:
    explicit AckSink(Acks& acks) : acks_(acks) {}
    void OnMessage(const MsgView& msg) override;

   private:
    Acks& acks_;
  };

  // Subscribes to the acknowledgements and watches for reconnecting, once.
  // Returns "" or errtext::kAsyncReplyHandler.
  std::string EnsureAckSubscription();

  Connection& nc_;
  const std::string apiPrefix_;
  const std::string domain_;
  const int64_t requestWaitNanos_;
  const std::shared_ptr<Acks> acks_;

  AckSink sink_;                                  // delivers while ackSub_ is subscribed
  std::mutex subMu_;                              // serialises the first publishes' set-up
  std::atomic<bool> subscribed_{false};           // set once ackSub_ and the observer exist
  std::unique_ptr<Subscription> ackSub_;          // guarded by subMu_
  Connection::ObserverId reconnectObserver_ = 0;  // guarded by subMu_; 0 = none
};

// A label of `n` characters drawn at random from [0-9A-Za-z].
std::string RandomLabel(size_t n = 6);

}  // namespace natslayer
