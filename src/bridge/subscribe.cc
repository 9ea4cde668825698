// Subscribe: one NATS subscription per call, streamed as nats.Message
// bytes. The call's life, its threads and its lifetime rules are in
// subscribe_call.h.
#include <grpcpp/alarm.h>

#include <chrono>

#include "bridge/call_status.h"
#include "bridge/codec.h"
#include "bridge/message_encoder.h"
#include "bridge/server.h"
#include "bridge/subscribe_call.h"
#include "common/log.h"
#include "common/quote.h"
#include "natslayer/errors.h"
#include "natslayer/received_header.h"
#include "proto/nats.pb.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace bridge {
namespace {

// gRPC is not built with ThreadSanitizer, so the order it guarantees between
// starting an operation (a write, Finish, an alarm) and the reaction to it
// on another thread is invisible to the sanitizer. These two state it: call
// BeforeHandOff(call) before starting one (and again right after, for what
// gRPC did with the call's data inside the start), AfterHandOff(call) first
// thing in every reaction. Only the address is used, never the object, so
// the second call is fine after the reactor may be gone. They compile to
// nothing otherwise.
inline void BeforeHandOff([[maybe_unused]] void* call) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(call);
#endif
}
inline void AfterHandOff([[maybe_unused]] void* call) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(call);
#endif
}

// The delivery queue's bounds when the request leaves them at 0: the usual
// pending limits of NATS clients.
constexpr int kDefaultPendingMsgs = 500000;
constexpr size_t kDefaultPendingBytes = 64 * 1024 * 1024;

// How long a failed write waits for the cancellation that explains it.
constexpr std::chrono::seconds kCancellationWait(2);

constexpr const char* kInvalidUtf8 =
    "grpc: error while marshaling: string field contains invalid UTF-8";

}  // namespace

grpc::ServerWriteReactor<grpc::ByteBuffer>* server::Subscribe(grpc::CallbackServerContext* ctx,
                                                              const grpc::ByteBuffer* request) {
  return new SubscribeCall(nc, observer, openCalls, ctx, request);
}

Delivery::Delivery(natslayer::Connection& nc, std::string subject, size_t maxQueued,
                   size_t maxBytes, int maxMsgs, SubscribeCall* call, Observer* observer)
    : nc_(nc),
      subject_(std::move(subject)),
      maxMsgs_(maxMsgs),
      observer_(observer),
      queue_(maxQueued, maxBytes),
      call_(call) {}

void Delivery::OnMessage(const natslayer::MsgView& msg) {
  const size_t rawSize =
      msg.subject.size() + msg.reply.size() + msg.header.size() + msg.data.size();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Once a way out is taken nothing more is queued; past the maximum the
    // connection delivers nothing, but the count must not be exceeded anyway.
    if (ended_ || (maxMsgs_ > 0 && received_ >= maxMsgs_)) return;
    ++received_;
    if (queue_.WouldDrop(rawSize)) {
      // Not worth encoding: dropped as it is.
      if (maxMsgs_ > 0 && received_ == maxMsgs_) exhausted_ = true;
      if (observer_ != nullptr) observer_->OnDropped();
      if (queue_.Drop() == DeliveryQueue::Put::kDroppedFirstOfRun) {
        nc_.ReportSubscriptionError(natslayer::errtext::kSlowConsumer, subject_);
      }
      return;
    }
  }
  // Encoding copies the payload out of the read buffer, once; done outside
  // the lock, which the writing side takes for every message.
  natslayer::ReceivedHeader fields;
  if (msg.hasHeader &&
      natslayer::DecodeHeaderBlock(msg.header, &fields) == natslayer::HeaderDecode::kUndecodable) {
    nc_.ReportSubscriptionError(natslayer::errtext::kBadHeaders, subject_);
  }
  QueuedMsg queued;
  queued.invalidUtf8 = EncodeMessage(msg, fields, &queued.bytes) == Encoded::kInvalidUtf8;

  DeliveryQueue::Put put;
  SubscribeCall* wake = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return;
    put = queue_.Push(std::move(queued));
    // Only now, with the last message queued (or dropped), may the pump end
    // the call for it; set earlier, a pump running meanwhile would find the
    // queue empty and end the call before the message is in.
    if (maxMsgs_ > 0 && received_ == maxMsgs_) exhausted_ = true;
    if (started_ && !busy_) {
      busy_ = true;
      wake = call_;
    }
  }
  if (put != DeliveryQueue::Put::kQueued && observer_ != nullptr) observer_->OnDropped();
  if (put == DeliveryQueue::Put::kDroppedFirstOfRun) {
    nc_.ReportSubscriptionError(natslayer::errtext::kSlowConsumer, subject_);
  }
  if (wake != nullptr) wake->Wake();
}

SubscribeCall::SubscribeCall(natslayer::Connection& nc, Observer* observer, CallLimit& openCalls,
                             grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request)
    : ctx_(ctx) {
  nats::SubscribeRequest req;
  if (grpc::Status st = DecodeStreamRequest(*request, &req); !st.ok()) {
    BeforeHandOff(this);
    Finish(st);
    return;
  }
  permit_ = openCalls.TryAcquire();
  if (!permit_) {
    BeforeHandOff(this);
    Finish(openCalls.RefusedStatus());
    return;
  }
  subject_ = req.subject();
  maxMsgs_ = req.max_msgs();
  const int limit = req.pending_msgs_limit();
  if (limit < 0) {
    // No queue can have a negative capacity; refuse rather than guess.
    BeforeHandOff(this);
    Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        common::Sprintf("invalid pending_msgs_limit %d: must be 0 (for the "
                                        "default of %d) or positive",
                                        limit, kDefaultPendingMsgs)));
    return;
  }
  const size_t maxQueued = static_cast<size_t>(limit == 0 ? kDefaultPendingMsgs : limit);
  const size_t maxBytes = req.pending_bytes_limit() > 0
                              ? static_cast<size_t>(req.pending_bytes_limit())
                              : kDefaultPendingBytes;
  delivery_ =
      std::make_shared<Delivery>(nc, subject_, maxQueued, maxBytes, maxMsgs_, this, observer);

  natslayer::Status st =
      natslayer::Subscription::Create(nc, req.subject(), req.queue(), delivery_.get(), &sub_);
  if (!st.ok()) {
    {
      std::lock_guard<std::mutex> lock(delivery_->mu_);
      delivery_->ended_ = true;
    }
    BeforeHandOff(this);
    Finish(grpc::Status(grpc::StatusCode::INTERNAL,
                        common::Sprintf("subscribe to %s failed: %s",
                                        common::Quote(subject_).c_str(), st.text().c_str())));
    return;
  }
  if (maxMsgs_ > 0) {
    st = sub_->AutoUnsubscribe(maxMsgs_);
    if (!st.ok()) {
      {
        std::lock_guard<std::mutex> lock(delivery_->mu_);
        delivery_->ended_ = true;
      }
      End(grpc::Status(grpc::StatusCode::INTERNAL, "AutoUnsubscribe failed: " + st.text()));
      return;
    }
  }
  common::Logf("subscribed: subject=%s queue=%s", common::Quote(subject_).c_str(),
               common::Quote(req.queue()).c_str());
  {
    // Messages that came before this point wait in the queue; nobody can
    // hold the pump yet.
    std::lock_guard<std::mutex> lock(delivery_->mu_);
    delivery_->started_ = true;
    delivery_->busy_ = true;
  }
  AwaitConfirmation(delivery_);
  Pump();
}

void SubscribeCall::AwaitConfirmation(std::shared_ptr<Delivery> d) {
  natslayer::Connection& nc = d->nc_;
  nc.Flush([d = std::move(d)](const natslayer::Status& st) {
    // On the connection's I/O thread: no gRPC work here.
    SubscribeCall* wake = nullptr;
    {
      std::lock_guard<std::mutex> lock(d->mu_);
      if (d->ended_ || d->call_ == nullptr) return;
      if (st.ok()) {
        d->confirmed_ = true;
        if (d->started_ && !d->busy_) {
          d->busy_ = true;
          wake = d->call_;
        }
      }
    }
    if (wake != nullptr) {
      wake->Wake();
    } else if (!st.ok() && (d->nc_.IsConnected() || d->nc_.IsReconnecting())) {
      AwaitConfirmation(d);
    }
  });
}

void SubscribeCall::Pump() {
  enum class Step { kWrite, kHeaders, kUnsubscribed, kDone, kInvalid };
  Delivery& d = *delivery_;
  Step step;
  std::optional<QueuedMsg> msg;
  bool more = false;
  int64_t sent = 0;
  {
    std::lock_guard<std::mutex> lock(d.mu_);
    sent = d.sent_;
    if (d.cancelled_) {
      step = Step::kUnsubscribed;
    } else if (maxMsgs_ > 0 && d.sent_ >= maxMsgs_) {
      step = Step::kDone;
    } else if ((msg = d.queue_.Pop())) {
      step = msg->invalidUtf8 ? Step::kInvalid : Step::kWrite;
      more = !d.queue_.empty();
    } else if (d.confirmed_ && d.sent_ == 0) {
      // Nothing written yet, so the headers have not gone: they go alone.
      d.confirmed_ = false;
      step = Step::kHeaders;
    } else if (d.exhausted_) {
      // The NATS side stopped at max_msgs while some messages were dropped
      // here: all that will ever come has been sent, so end rather than
      // wait for messages that cannot arrive.
      step = Step::kDone;
    } else {
      d.busy_ = false;
      return;
    }
    if (step != Step::kWrite && step != Step::kHeaders) d.ended_ = true;
  }

  switch (step) {
    case Step::kUnsubscribed:
      common::Logf("unsubscribed: subject=%s after %lld msgs", common::Quote(subject_).c_str(),
                   static_cast<long long>(sent));
      End(grpc::Status::OK);
      return;
    case Step::kDone:
      End(grpc::Status::OK);
      return;
    case Step::kInvalid:
      EndWithSendError(grpc::Status(grpc::StatusCode::INTERNAL, kInvalidUtf8));
      return;
    case Step::kHeaders: {
      void* const self = this;
      BeforeHandOff(self);
      StartSendInitialMetadata();
      BeforeHandOff(self);
      return;  // OnSendInitialMetadataDone pumps on
    }
    case Step::kWrite:
      break;
  }

  grpc::ByteBuffer bytes(&msg->bytes, 1);  // takes a reference, copies nothing
  out_.Swap(&bytes);
  grpc::WriteOptions options;
  // Cork while more messages wait, so a burst is flushed once; the last
  // message of a burst, and a lone one, go out at once. A corked write
  // completes at once while little is buffered, so corking never holds up
  // the next write.
  const bool last = maxMsgs_ > 0 && sent + 1 >= maxMsgs_;
  // The first write carries the response headers and is never corked: gRPC
  // holds a corked first write back until something else flushes the stream.
  if (sent > 0 && more && !last) options.set_buffer_hint();
  void* const self = this;
  BeforeHandOff(self);
  StartWrite(&out_, options);
  BeforeHandOff(self);
  // From here OnWriteDone, and after it anything, may run on another thread.
}

void SubscribeCall::Wake() {
  // Hands Pump() to a gRPC thread, so that the connection's I/O thread
  // never runs gRPC work. One alarm per wake-up: an alarm cannot be set
  // again while its callback may still be running.
  auto* alarm = new grpc::Alarm();
  BeforeHandOff(this);
  alarm->Set(std::chrono::system_clock::now(), [this, alarm](bool /*fired*/) {
    AfterHandOff(this);
    delete alarm;
    Pump();
  });
}

void SubscribeCall::OnSendInitialMetadataDone(bool /*ok*/) {
  AfterHandOff(this);
  // A failure is the call's end, which OnCancel or the next write reports.
  Pump();
}

void SubscribeCall::OnWriteDone(bool ok) {
  AfterHandOff(this);
  Delivery& d = *delivery_;
  if (ok) {
    {
      std::lock_guard<std::mutex> lock(d.mu_);
      ++d.sent_;
    }
    Pump();
    return;
  }
  // gRPC does not say why a write failed. The cancellation that broke it
  // tells, but OnCancel may come before or after this; until it does, the
  // failed write keeps the pump.
  bool cancelled;
  {
    std::lock_guard<std::mutex> lock(d.mu_);
    cancelled = d.cancelled_;
    if (cancelled) {
      d.ended_ = true;
    } else {
      d.writeFailed_ = true;
    }
  }
  if (cancelled) {
    EndWithSendError(CancellationStatus(*ctx_));
    return;
  }
  // Should no cancellation follow, the stream broke some other way.
  auto* alarm = new grpc::Alarm();
  BeforeHandOff(this);
  alarm->Set(std::chrono::system_clock::now() + kCancellationWait, [alarm, delivery = delivery_](
                                                                       bool /*fired*/) {
    delete alarm;
    SubscribeCall* call = nullptr;
    {
      std::lock_guard<std::mutex> lock(delivery->mu_);
      if (!delivery->ended_) {
        delivery->ended_ = true;
        call = delivery->call_;  // not finished, so not deleted
      }
    }
    if (call != nullptr) {
      AfterHandOff(call);
      call->EndWithSendError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "transport is closing"));
    }
  });
}

void SubscribeCall::OnCancel() {
  AfterHandOff(this);
  if (!delivery_) return;  // refused before subscribing: already finished
  Delivery& d = *delivery_;
  bool failed = false;
  bool run = false;
  {
    std::lock_guard<std::mutex> lock(d.mu_);
    d.cancelled_ = true;
    if (d.writeFailed_ && !d.ended_) {
      d.ended_ = true;
      failed = true;
    } else if (d.started_ && !d.busy_ && !d.ended_) {
      d.busy_ = true;
      run = true;
    }
    // Otherwise a write in flight will fail or succeed, and its OnWriteDone
    // sees the cancellation.
  }
  if (failed) {
    EndWithSendError(CancellationStatus(*ctx_));
  } else if (run) {
    Pump();
  }
}

void SubscribeCall::OnDone() {
  AfterHandOff(this);
  if (delivery_) {
    std::lock_guard<std::mutex> lock(delivery_->mu_);
    delivery_->call_ = nullptr;
  }
  delete this;
}

void SubscribeCall::EndWithSendError(const grpc::Status& st) {
  common::Logf("stream send error: %s", StatusErrorText(st).c_str());
  End(st);
}

void SubscribeCall::End(const grpc::Status& st) {
  sub_->Unsubscribe();
  void* const self = this;
  BeforeHandOff(self);
  Finish(st);
  BeforeHandOff(self);
}

}  // namespace bridge
