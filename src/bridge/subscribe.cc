// Subscribe: one NATS subscription per call, streamed as Messages. The
// call's life, its threads and its lifetime rules are in subscribe_call.h.
#include <grpcpp/alarm.h>

#include <chrono>

#include "bridge/headers.h"
#include "bridge/server.h"
#include "bridge/subscribe_call.h"
#include "common/log.h"
#include "common/quote.h"
#include "common/utf8.h"
#include "natslayer/errors.h"
#include "natslayer/received_header.h"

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

// Capacity of the delivery queue when the request leaves it at 0.
constexpr int kDefaultPendingMsgs = 500000;

// How long a failed write waits for the cancellation that explains it.
constexpr std::chrono::seconds kCancellationWait(2);

// See SubscribeCall::CancellationStatus().
constexpr std::chrono::milliseconds kDeadlineSlack(100);

constexpr const char* kInvalidUtf8 =
    "grpc: error while marshaling: string field contains invalid UTF-8";

// The text of a status as an error value, "rpc error: code = ... desc = ...",
// with the code names that clients of the service know.
std::string StatusErrorText(const grpc::Status& st) {
  const char* code = "Unknown";
  switch (st.error_code()) {
    case grpc::StatusCode::CANCELLED:
      code = "Canceled";
      break;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      code = "DeadlineExceeded";
      break;
    case grpc::StatusCode::UNAVAILABLE:
      code = "Unavailable";
      break;
    case grpc::StatusCode::INTERNAL:
      code = "Internal";
      break;
    default:
      break;
  }
  return common::Sprintf("rpc error: code = %s desc = %s", code, st.error_message().c_str());
}

// Fills `*out` afresh from a received message. False when a string field
// would not be valid UTF-8, so the Message cannot be encoded.
bool BuildMessage(const ReceivedMsg& msg, nats::Message* out) {
  out->Clear();  // keeps the fields' buffers for the next message
  out->set_subject(std::string(msg.subject()));
  out->set_reply(std::string(msg.reply()));
  out->set_data(msg.data().data(), msg.data().size());
  natslayer::ReceivedHeader fields;
  // An undecodable block was reported when the message arrived; the
  // message goes on without headers.
  if (msg.hasHeader()) natslayer::DecodeHeaderBlock(msg.header(), &fields);
  fromNATSHeader(fields, out->mutable_headers());

  if (!common::IsValidUtf8(out->subject()) || !common::IsValidUtf8(out->reply())) return false;
  for (const auto& [name, value] : out->headers()) {
    if (!common::IsValidUtf8(name) || !common::IsValidUtf8(value)) return false;
  }
  return true;
}

}  // namespace

grpc::ServerWriteReactor<nats::Message>* server::Subscribe(grpc::CallbackServerContext* ctx,
                                                           const nats::SubscribeRequest* req) {
  return new SubscribeCall(nc, ctx, *req);
}

Delivery::Delivery(natslayer::Connection& nc, std::string subject, size_t capacity, int maxMsgs,
                   SubscribeCall* call)
    : nc_(nc), subject_(std::move(subject)), maxMsgs_(maxMsgs), queue_(capacity), call_(call) {}

void Delivery::OnMessage(const natslayer::MsgView& msg) {
  natslayer::ReceivedHeader fields;
  if (msg.hasHeader && natslayer::DecodeHeaderBlock(msg.header, &fields) ==
                           natslayer::HeaderDecode::kUndecodable) {
    nc_.ReportSubscriptionError(natslayer::errtext::kBadHeaders, subject_);
  }
  DeliveryQueue::Put put;
  SubscribeCall* wake = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Once a way out is taken nothing more is queued; past the maximum
    // the connection delivers nothing, but the count must not be exceeded anyway.
    if (ended_ || (maxMsgs_ > 0 && received_ >= maxMsgs_)) return;
    ++received_;
    if (maxMsgs_ > 0 && received_ == maxMsgs_) exhausted_ = true;
    put = queue_.Push(ReceivedMsg::From(msg));
    if (started_ && !busy_) {
      busy_ = true;
      wake = call_;
    }
  }
  if (put == DeliveryQueue::Put::kDroppedFirstOfRun) {
    nc_.ReportSubscriptionError(natslayer::errtext::kSlowConsumer, subject_);
  }
  if (wake != nullptr) wake->Wake();
}

SubscribeCall::SubscribeCall(natslayer::Connection& nc, grpc::CallbackServerContext* ctx,
                             const nats::SubscribeRequest& req)
    : ctx_(ctx), subject_(req.subject()), maxMsgs_(req.max_msgs()) {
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
  const size_t capacity = static_cast<size_t>(limit == 0 ? kDefaultPendingMsgs : limit);
  delivery_ = std::make_shared<Delivery>(nc, subject_, capacity, maxMsgs_, this);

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
  Pump();
}

void SubscribeCall::Pump() {
  enum class Step { kWrite, kUnsubscribed, kDone };
  Delivery& d = *delivery_;
  Step step;
  ReceivedMsgPtr msg;
  bool more = false;
  int64_t sent = 0;
  {
    std::lock_guard<std::mutex> lock(d.mu_);
    sent = d.sent_;
    if (d.cancelled_) {
      step = Step::kUnsubscribed;
    } else if (maxMsgs_ > 0 && d.sent_ >= maxMsgs_) {
      step = Step::kDone;
    } else if ((msg = d.queue_.Pop()) != nullptr) {
      step = Step::kWrite;
      more = !d.queue_.empty();
    } else if (d.exhausted_) {
      // The NATS side stopped at max_msgs while some messages were dropped
      // here: all that will ever come has been sent, so end rather than
      // wait for messages that cannot arrive.
      step = Step::kDone;
    } else {
      d.busy_ = false;
      return;
    }
    if (step != Step::kWrite) d.ended_ = true;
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
    case Step::kWrite:
      break;
  }

  if (!BuildMessage(*msg, &out_)) {
    {
      std::lock_guard<std::mutex> lock(d.mu_);
      d.ended_ = true;
    }
    EndWithSendError(grpc::Status(grpc::StatusCode::INTERNAL, kInvalidUtf8));
    return;
  }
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
  BeforeHandOff(self);  // StartWrite serializes out_ before it returns
  // From here OnWriteDone, and after it anything, may run on another thread.
}

void SubscribeCall::Wake() {
  // Hands Pump() to a gRPC thread, so that the connection's I/O thread
  // never runs gRPC work. One alarm per wake-up: an alarm cannot be set again
  // while its callback may still be running.
  auto* alarm = new grpc::Alarm();
  BeforeHandOff(this);
  alarm->Set(std::chrono::system_clock::now(), [this, alarm](bool /*fired*/) {
    AfterHandOff(this);
    delete alarm;
    Pump();
  });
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
    EndWithSendError(CancellationStatus());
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
    EndWithSendError(CancellationStatus());
  } else if (run) {
    Pump();
  }
}

grpc::Status SubscribeCall::CancellationStatus() const {
  // The client's own deadline timer cancels the call a moment before the
  // server's copy of the deadline runs out (the timeout travels rounded up
  // and counts from arrival), so a cancellation that close to the deadline
  // is the deadline.
  if (std::chrono::system_clock::now() + kDeadlineSlack >= ctx_->deadline()) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  }
  return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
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
