// One Subscribe call: a NATS subscription streamed to a gRPC client as
// nats.Message bytes, until the client ends the call, max_msgs messages
// have been sent, or a send fails.
//
// Two parties drive a call:
//  - the NATS connection's read loop hands each received message to the
//    call's Delivery (OnMessage), which encodes it into its wire form
//    (message_encoder.h) and queues it, or drops it when the queue is full;
//    it never waits and never calls gRPC;
//  - gRPC's threads run the reactor's reactions (OnWriteDone, OnCancel,
//    OnDone) and a wake-up alarm. They take messages off the queue and write
//    them, one write in flight at a time, the next one started from
//    OnWriteDone.
//
// The "pump" is the right to start the call's next gRPC operation (a write
// or Finish). At most one thread holds it; it is taken under the Delivery's
// lock and used outside it, because gRPC may run reactions, OnDone included,
// on another thread as soon as an operation is started. A write keeps the
// pump until its OnWriteDone; a failed write keeps it until OnCancel tells
// why (or, should none come, a fallback alarm ends the call as
// "transport is closing"); Finish keeps it for good. So:
//  - nothing but the pump holder calls StartWrite, Finish or the
//    subscription's Unsubscribe, and it touches nothing of the reactor after
//    starting an operation;
//  - the reactor is deleted in OnDone, which gRPC runs only after Finish,
//    and first detaches itself from the Delivery; the Delivery reaches the
//    reactor only after taking the pump, so never after OnDone;
//  - the connection calls the Delivery only until the final unsubscription
//    has returned, which the pump holder does before Finish; the wake-up
//    alarms share the Delivery, so a late one finds it alive.
//
// Ready signal: once the server has answered a PING written after the SUB,
// it routes every message published from then on to the subscription. The
// response headers tell the client so: they go with the first write, or
// alone (a pump step like a write) when the server confirms before any
// message came. A client that waits for them and then publishes loses
// nothing. The confirmation shares the Delivery, so a late one finds it
// alive, and does nothing once a way out is taken.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/call_limit.h"
#include "bridge/delivery_queue.h"
#include "bridge/observer.h"
#include "natslayer/connection.h"
#include "natslayer/subscription.h"

namespace bridge {

class SubscribeCall;

// The state that the connection's delivery and the call's gRPC reactions
// share. Thread-safe: OnMessage runs on the connection's I/O thread,
// everything else on gRPC's threads; all fields below `mu_` are guarded
// by it.
class Delivery final : public natslayer::MessageSink {
 public:
  Delivery(natslayer::Connection& nc, std::string subject, size_t maxQueued, size_t maxBytes,
           int maxMsgs, SubscribeCall* call, Observer* observer);

  // Encodes and queues `msg`, or drops it (writing the slow-consumer line
  // once per run of drops); wakes the call when the pump is free. Never
  // blocks.
  void OnMessage(const natslayer::MsgView& msg) override;

 private:
  friend class SubscribeCall;

  natslayer::Connection& nc_;  // for the NATS-side lines
  const std::string subject_;
  const int maxMsgs_;         // > 0: the connection delivers at most this many
  Observer* const observer_;  // told of each drop; null: nothing is counted

  std::mutex mu_;
  DeliveryQueue queue_;
  SubscribeCall* call_;   // null once the reactor is gone (OnDone)
  bool started_ = false;  // "subscribed" is logged: the pump may run
  bool busy_ = false;     // a thread holds the pump
  bool ended_ = false;    // a way out is taken: nothing more is queued or written
  bool cancelled_ = false;
  bool writeFailed_ = false;  // a write failed; its cause is not known yet
  // The server has confirmed the subscription and the response headers have
  // not gone yet; cleared when they go alone.
  bool confirmed_ = false;
  // The connection has delivered maxMsgs_ messages (queued or dropped) and
  // removed the subscription: nothing more will come.
  bool exhausted_ = false;
  int64_t received_ = 0;  // messages delivered by the connection
  int64_t sent_ = 0;      // messages whose write succeeded
};

// The reactor of one call. Created by server::Subscribe, which returns it
// to gRPC; it deletes itself in OnDone. gRPC may run OnWriteDone and
// OnCancel concurrently; OnDone comes last.
class SubscribeCall final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  // Runs the call's set-up (decoding, a place under `openCalls`, checks,
  // subscription, automatic unsubscription, the "subscribed" line) on the
  // handler's thread; a failure finishes the call at once.
  SubscribeCall(natslayer::Connection& nc, Observer* observer, CallLimit& openCalls,
                grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request);

  void OnSendInitialMetadataDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

 private:
  friend class Delivery;

  // Starts the next operation, or gives the pump back when there is nothing
  // to do. REQUIRES: the calling thread holds the pump.
  void Pump();
  // Runs Pump() on a gRPC thread. REQUIRES: the caller took the pump for it.
  void Wake();
  // Asks the server to confirm the subscription (a PING after the SUB), then
  // marks `d` confirmed and wakes the call. Asks again after a loss of the
  // connection before the answer (the PING then follows the renewed SUB).
  static void AwaitConfirmation(std::shared_ptr<Delivery> d);
  // The send-failure way out: the log line, the final unsubscription,
  // Finish with `st`. REQUIRES: the pump, and `ended_` set.
  void EndWithSendError(const grpc::Status& st);
  // The final unsubscription, then Finish. REQUIRES: as above.
  void End(const grpc::Status& st);

  grpc::CallbackServerContext* const ctx_;
  CallLimit::Permit permit_;  // this stream's place under the bound, given back in OnDone
  std::string subject_;
  int maxMsgs_ = 0;                               // <= 0: no limit
  std::shared_ptr<Delivery> delivery_;            // null when refused before subscribing
  std::unique_ptr<natslayer::Subscription> sub_;  // null when subscribing failed
  grpc::ByteBuffer out_;  // the message being written; untouched until OnWriteDone
};

}  // namespace bridge
