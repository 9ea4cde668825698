// JetStreamPublish: one asynchronous JetStream publish per call, answered
// with the first of its acknowledgement, its error, its timer and its
// cancellation. The call is a reactor that holds no thread while it waits.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/call_status.h"
#include "bridge/codec.h"
#include "bridge/headers.h"
#include "bridge/server.h"
#include "common/duration.h"
#include "common/timer_queue.h"

namespace bridge {
namespace {

constexpr std::string_view kNotInitialised =
    "JetStream not initialised \xE2\x80\x94 call GetJetStream first";  // U+2014 em dash
constexpr std::string_view kAckTimeout = "ack timeout";
constexpr int64_t kDefaultWaitNanos = 30'000'000'000;

class JetStreamPublishCall;

natslayer::PubAckResult Failure(std::string err) {
  natslayer::PubAckResult r;
  r.err = std::move(err);
  return r;
}

// Where the outcomes of one call meet. The call's timer and its pending
// acknowledgement hold it and may outlive the call: the first outcome takes
// `call` and answers; every later one finds it null and is dropped here,
// without waiting for anything.
struct Gate {
  std::mutex mu;
  JetStreamPublishCall* call;       // guarded by mu; null once an outcome has been taken
  bool waiting = false;             // guarded by mu; the message is out, the wait runs
  std::string cancelText;           // guarded by mu; a cancellation that came before the wait
  common::TimerQueue::Timer timer;  // guarded by mu; the wait's timer, once started
  // Held by the answering thread across Finish, and taken by OnDone before
  // the delete, so that everything the answer touched is ordered before the
  // call goes. Recursive because gRPC may run OnDone on the thread that
  // calls Finish; mu is not held across Finish because OnCancel may run
  // there too.
  std::recursive_mutex finishing;

  explicit Gate(JetStreamPublishCall* c) : call(c) {}
};

// One JetStreamPublish call. gRPC calls OnCancel and OnDone on its own
// threads; outcomes arrive on the NATS connection's I/O thread, the timer
// thread, or the calling thread. Every one of them goes through the Gate,
// which lets exactly one Finish the call; the reactor deletes itself in
// OnDone, which gRPC runs only after Finish. The request and response stay
// valid until then, so the message's views into the request are safe while
// the publish is held over the outstanding limit.
class JetStreamPublishCall final : public grpc::ServerUnaryReactor {
 public:
  JetStreamPublishCall(grpc::CallbackServerContext* ctx, grpc::ByteBuffer* response,
                       std::shared_ptr<natslayer::JetStream> js, Observer* observer)
      : ctx_(ctx),
        response_(response),
        js_(std::move(js)),
        observer_(observer),
        gate_(std::make_shared<Gate>(this)) {}

  // Decodes the request, then publishes, or answers at once when there is
  // no context or no room under `limit`. The call may have answered by the
  // time this returns.
  void Start(const grpc::ByteBuffer& request, CallLimit& limit) {
    if (grpc::Status st = DecodeRequest(request, &req_); !st.ok()) {
      FinishWithoutOutcome(st);
      return;
    }
    if (!js_) {
      Deliver(gate_, Failure(std::string(kNotInitialised)));
      return;
    }
    permit_ = limit.TryAcquire();
    if (!permit_) {
      FinishWithoutOutcome(limit.RefusedStatus());
      return;
    }
    natslayer::JetStreamMsg msg;
    msg.subject = req_.subject();
    msg.header = toNATSHeader(req_.headers());
    msg.data = req_.payload();
    msg.expectedStream = req_.stream();
    msg.ttlNanos = common::SecondsToNanos(req_.msg_ttl());  // 0, i.e. none, unless > 0
    // A positive wait below one nanosecond is a wait of 0: it runs out at once.
    const int64_t wait =
        req_.wait_stall() > 0 ? common::SecondsToNanos(req_.wait_stall()) : kDefaultWaitNanos;
    js_->PublishAsync(
        std::move(msg),
        [gate = gate_, wait](std::shared_ptr<natslayer::PendingAck> paf, std::string err) {
          if (!paf) {
            Deliver(gate, Failure(std::move(err)));
            return;
          }
          BeginWait(gate, std::move(paf), wait);
        });
  }

  void OnCancel() override {
    const std::string text = CancellationStatus(*ctx_).error_message();
    {
      std::lock_guard<std::mutex> lock(gate_->mu);
      if (gate_->call == nullptr) return;
      // Cancellation counts only once the wait runs; until then (a publish
      // held over the limit, at most 200 ms) it is kept for the wait.
      if (!gate_->waiting) {
        gate_->cancelText = text;
        return;
      }
    }
    Deliver(gate_, Failure(text));
  }

  void OnDone() override {
    { std::lock_guard<std::recursive_mutex> finishing(gate_->finishing); }
    delete this;
  }

 private:
  // Ends the call with `st` before anything was sent: no outcome can come.
  void FinishWithoutOutcome(const grpc::Status& st) {
    {
      std::lock_guard<std::mutex> lock(gate_->mu);
      gate_->call = nullptr;
    }
    Finish(st);
  }

  // The message is out: start the timer, then take the outcome, which may
  // be known already.
  static void BeginWait(const std::shared_ptr<Gate>& gate,
                        std::shared_ptr<natslayer::PendingAck> paf, int64_t waitNanos) {
    const common::TimerQueue::Timer timer = common::TimerQueue::Shared().Schedule(
        std::chrono::nanoseconds(waitNanos),
        [gate] { Deliver(gate, Failure(std::string(kAckTimeout))); });
    std::string cancelText;
    {
      std::lock_guard<std::mutex> lock(gate->mu);
      if (gate->call == nullptr) {
        // Only the timer can have answered yet (a cancellation waits for
        // the wait); cancelling covers any other way all the same.
        common::TimerQueue::Shared().Cancel(timer);
        return;
      }
      gate->waiting = true;
      gate->timer = timer;
      cancelText = gate->cancelText;
    }
    if (!cancelText.empty()) {
      // The entry stays in the table until its answer comes or the
      // connection reconnects; that answer is then dropped.
      Deliver(gate, Failure(std::move(cancelText)));
      return;
    }
    paf->OnOutcome([gate](const natslayer::PubAckResult& r) { Deliver(gate, r); });
  }

  // Answers the call with `r` if no outcome has done so yet.
  static void Deliver(const std::shared_ptr<Gate>& gate, const natslayer::PubAckResult& r) {
    JetStreamPublishCall* call;
    common::TimerQueue::Timer timer;
    {
      std::lock_guard<std::mutex> lock(gate->mu);
      call = std::exchange(gate->call, nullptr);
      if (call == nullptr) return;
      timer = gate->timer;
    }
    common::TimerQueue::Shared().Cancel(timer);
    std::lock_guard<std::recursive_mutex> finishing(gate->finishing);
    call->Answer(r);
  }

  void Answer(const natslayer::PubAckResult& r) {
    nats::JetStreamPublishResponse resp;
    resp.set_ok(r.err.empty());
    if (r.err.empty()) {
      if (observer_ != nullptr) {
        observer_->OnPublished(Observer::Published::kJetStream, req_.payload().size());
      }
      resp.set_stream(r.stream);
      resp.set_seq(r.seq);
    } else {
      resp.set_err(r.err);
    }
    Finish(EncodeResponse(resp, response_));
  }

  grpc::CallbackServerContext* const ctx_;
  // The request, decoded once; the message's views point into it until the
  // call ends.
  nats::JetStreamPublishRequest req_;
  grpc::ByteBuffer* const response_;
  // The context copied at the start; held to the end of the call, so the
  // acknowledgement subscription lives while the call waits on it.
  const std::shared_ptr<natslayer::JetStream> js_;
  Observer* const observer_;  // null: nothing is counted
  CallLimit::Permit permit_;  // held from the publish until the call goes
  const std::shared_ptr<Gate> gate_;
};

}  // namespace

grpc::ServerUnaryReactor* server::JetStreamPublish(grpc::CallbackServerContext* ctx,
                                                   const grpc::ByteBuffer* request,
                                                   grpc::ByteBuffer* response) {
  std::shared_ptr<natslayer::JetStream> current;
  {
    std::shared_lock<std::shared_mutex> lock(mu);
    current = js;
  }
  auto* call = new JetStreamPublishCall(ctx, response, std::move(current), observer);
  call->Start(*request, openCalls);
  return call;
}

}  // namespace bridge
