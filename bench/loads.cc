/*
 * Generates the bench's load and counts what comes back. Closed-loop callers keep one gRPC or
 * in-process JetStream call in flight each, starting the next one from the previous call's
 * completion, and report outcomes to a shared Tally. RunClosedLoop starts them, opens a recording
 * window, then raises `stop` and waits until each caller has reported Finished. StreamReaders and
 * NatsSubscribers count flood-sized messages, while Flood publishes to them and keeps a bounded
 * lead over what they have received. StreamReaders and HeldCalls cancel their calls on destruction
 * and block until an open counter reaches zero, so no reactor is freed while gRPC can still call
 * into it.
 */
#include "loads.h"

#include <cstdio>
#include <cstdlib>

namespace bench {
namespace {

// Binds a stub, a pointer to one method of its async interface and a fixed request. Each instance
// keeps its own copy of the request and reuses one response object.
template <class Req, class Resp>
class GrpcCaller final : public Caller {
 public:
  using Method = void (Stub::async_interface::*)(grpc::ClientContext*, const Req*, Resp*,
                                                 std::function<void(grpc::Status)>);
  GrpcCaller(Stub& stub, Method method, Req req, Tally& t)
      : Caller(t), stub_(stub), method_(method), req_(std::move(req)) {}

 protected:
  void Issue() override {
    // A ClientContext serves a single call, so each call gets a fresh one. The previous context is
    // released here; its call has already completed, because Issue runs only from the first Next
    // or from Done.
    ctx_ = std::make_unique<grpc::ClientContext>();
    // Clears the reused response so that fields from the previous answer cannot carry over into
    // this one.
    resp_.Clear();
    (stub_.async()->*method_)(ctx_.get(), &req_, &resp_, [this](grpc::Status st) {
      // When the transport fails, the answer is not read and the error text gets a "gRPC: "
      // prefix. Done then starts the next call from inside this callback.
      Done(st.ok(), resp_.ok(), st.ok() ? resp_.err() : "gRPC: " + st.error_message());
    });
  }

 private:
  Stub& stub_;
  const Method method_;
  const Req req_;
  Resp resp_;
  std::unique_ptr<grpc::ClientContext> ctx_;
};

// Publishes through the NATS layer in this process, with no gRPC. statusOk is always true here, so
// every failure is counted as okFalse.
class DirectCaller final : public Caller {
 public:
  DirectCaller(natslayer::JetStream& js, const std::string& subject, const std::string& payload,
               Tally& t)
      : Caller(t), js_(js), subject_(subject), payload_(payload) {}

 protected:
  void Issue() override {
    natslayer::JetStreamMsg msg;
    msg.subject = subject_;
    msg.data = payload_;
    js_.PublishAsync(
        std::move(msg), [this](std::shared_ptr<natslayer::PendingAck> paf, std::string err) {
          // No pending ack means the publish was refused at once; `err` then carries the reason.
          if (!paf) {
            Done(true, false, err);
            return;
          }
          // Otherwise the outcome is reported when the ack arrives, and an empty r.err means
          // success.
          paf->OnOutcome(
              [this](const natslayer::PubAckResult& r) { Done(true, r.err.empty(), r.err); });
        });
  }

 private:
  natslayer::JetStream& js_;
  const std::string subject_;
  const std::string payload_;
};

}  // namespace

natsConnection* ConnectNats(const std::string& url) {
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_ConnectTo(&nc, url.c_str());
  if (s != NATS_OK) {
    std::fprintf(stderr, "connect to %s: %s\n", url.c_str(), natsStatus_GetText(s));
    std::exit(1);
  }
  return nc;
}

std::vector<std::unique_ptr<Stub>> Connect(const std::string& address, int n) {
  std::vector<std::unique_ptr<Stub>> stubs;
  for (int i = 0; i < n; ++i) {
    grpc::ChannelArguments args;
    // A subchannel (connection) of its own for each channel.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    // Waits at most 10 s per channel, one channel after another, so n=4 can take up to 40 s.
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      std::fprintf(stderr, "cannot connect to %s\n", address.c_str());
      std::exit(1);
    }
    stubs.push_back(nats::NATSService::NewStub(channel));
  }
  return stubs;
}

void Tally::Outcome(bool statusOk, bool answerOk, const std::string& err) {
  if (!recording.load(std::memory_order_relaxed)) return;
  if (statusOk && answerOk) {
    ok.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The counters are atomics and need no lock. Only firstError is guarded by mu.
  ++(statusOk ? okFalse : notOk);
  std::lock_guard<std::mutex> lock(mu);
  // Keeps the first error only; later errors are counted but their text is dropped.
  if (firstError.empty()) firstError = err;
}

void Tally::Finished() {
  std::lock_guard<std::mutex> lock(mu);
  // Decrements under mu so that RunClosedLoop's predicate check and this notify cannot interleave
  // and lose the last wake-up.
  if (--active == 0) idle.notify_all();
}

void Caller::Next() {
  // `stop` is checked only between calls, so each caller finishes its in-flight call, then calls
  // Finished exactly once and issues nothing more.
  if (t_.stop.load(std::memory_order_relaxed)) {
    t_.Finished();
    return;
  }
  // Taken before Issue, so the measured latency includes issuing the call.
  began_ = Clock::now();
  Issue();
}

void Caller::Done(bool statusOk, bool answerOk, const std::string& err) {
  // Only the completion time is checked, so a call that began during warm-up but ends inside the
  // window still counts. Each caller has one call in flight, so its vector is appended by one
  // completion at a time.
  if (t_.recording.load(std::memory_order_relaxed)) {
    latenciesUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began_).count());
  }
  t_.Outcome(statusOk, answerOk, err);
  Next();
}

Window RunClosedLoop(std::vector<std::unique_ptr<Caller>>& callers, Tally& t, double warmup,
                     double seconds, pid_t pid) {
  // Set before any call starts, so `active` equals the number of callers when `stop` is later
  // raised.
  t.active = static_cast<int>(callers.size());
  for (auto& c : callers) c->Next();
  Sleep(warmup);
  // Sampled after warm-up, so the CPU figure covers the measured window rather than start-up.
  const ProcSample before = SampleProc(pid);
  const auto start = Clock::now();
  t.recording = true;
  Sleep(seconds);
  // Calls that end after this are not counted, but callers keep issuing calls until `stop` is set.
  t.recording = false;
  Window w;
  w.seconds = SecondsSince(start);
  w.serverCpuSeconds = SampleProc(pid).cpuSeconds - before.cpuSeconds;
  t.stop = true;
  {
    std::unique_lock<std::mutex> lock(t.mu);
    // Waits up to 60 s for every last call to end, and exits the tool otherwise, since those calls
    // still use `t` and the callers.
    if (!t.idle.wait_for(lock, std::chrono::seconds(60), [&] { return t.active == 0; })) {
      std::fprintf(stderr, "callers did not stop within 60 s\n");
      std::exit(1);
    }
    w.firstError = t.firstError;
  }
  // Read only after every caller has finished, so the counts and the latency vectors no longer
  // change.
  w.ok = t.ok;
  w.notOk = t.notOk;
  w.okFalse = t.okFalse;
  for (auto& c : callers) {
    w.latenciesUs.insert(w.latenciesUs.end(), c->latenciesUs.begin(), c->latenciesUs.end());
  }
  return w;
}

std::vector<std::unique_ptr<Caller>> PublishCallers(const std::vector<std::unique_ptr<Stub>>& stubs,
                                                    int n, const std::string& subject,
                                                    size_t payload, Tally& t) {
  nats::PublishRequest req;
  req.set_subject(subject);
  req.set_payload(std::string(payload, 'p'));
  using C = GrpcCaller<nats::PublishRequest, nats::PublishResponse>;
  const C::Method method = &Stub::async_interface::Publish;
  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < n; ++i) {
    // Round robin: with 4 stubs and 64 callers, caller i uses stub i % 4, giving 16 callers per
    // stub. Each caller copies `req`.
    callers.push_back(
        std::make_unique<C>(*stubs[static_cast<size_t>(i) % stubs.size()], method, req, t));
  }
  return callers;
}

std::vector<std::unique_ptr<Caller>> JetStreamCallers(
    const std::vector<std::unique_ptr<Stub>>& stubs, int n, const std::string& subject,
    size_t payload, Tally& t) {
  nats::JetStreamPublishRequest req;
  req.set_subject(subject);
  req.set_payload(std::string(payload, 'p'));
  req.set_wait_stall(30);
  using C = GrpcCaller<nats::JetStreamPublishRequest, nats::JetStreamPublishResponse>;
  const C::Method method = &Stub::async_interface::JetStreamPublish;
  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < n; ++i) {
    callers.push_back(
        std::make_unique<C>(*stubs[static_cast<size_t>(i) % stubs.size()], method, req, t));
  }
  return callers;
}

std::vector<std::unique_ptr<Caller>> DirectJetStreamCallers(natslayer::JetStream& js, int n,
                                                            const std::string& subject,
                                                            size_t payload, Tally& t) {
  // Built once and copied into each caller.
  const std::string data(payload, 'p');
  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < n; ++i)
    callers.push_back(std::make_unique<DirectCaller>(js, subject, data, t));
  return callers;
}

// --- Subscribe streams --------------------------------------------------------

class StreamReaders::Reader final : public grpc::ClientReadReactor<nats::Message> {
 public:
  Reader(StreamReaders& owner, Stub& stub, std::string subject, size_t payload)
      : owner_(owner), payload_(payload) {
    req_.set_subject(std::move(subject));
    // The first read is queued before StartCall, so it is pending as soon as the call starts.
    stub.async()->Subscribe(&ctx_, &req_, this);
    StartRead(&msg_);
    StartCall();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;  // OnDone follows
    // Any message marks the stream as receiving, including the empty probes.
    receiving_.store(true, std::memory_order_relaxed);
    // Only messages of exactly `payload` bytes count, so the empty probes are left out, unless
    // `payload` is 0.
    if (msg_.data().size() == payload_) owner_.received_.fetch_add(1, std::memory_order_relaxed);
    StartRead(&msg_);
  }
  void OnDone(const grpc::Status& st) override {
    // Streams cancelled by the destructor are not counted as having ended by themselves.
    if (!owner_.closing_) {
      ++owner_.ended_;
      if (!st.ok()) ++owner_.endedNotOk_;
    }
    std::lock_guard<std::mutex> lock(owner_.mu_);
    // Decremented under mu_ so the destructor's wait cannot miss the final notify.
    if (--owner_.open_ == 0) owner_.done_.notify_all();
  }
  void Cancel() { ctx_.TryCancel(); }
  bool receiving() const { return receiving_.load(std::memory_order_relaxed); }

 private:
  StreamReaders& owner_;
  const size_t payload_;
  grpc::ClientContext ctx_;
  nats::SubscribeRequest req_;
  nats::Message msg_;
  std::atomic<bool> receiving_{false};
};

StreamReaders::StreamReaders(const std::vector<std::unique_ptr<Stub>>& stubs, int n, size_t payload,
                             const std::function<std::string(int)>& subjectOf) {
  // Set before any stream starts, because an OnDone may run before this constructor returns.
  open_ = n;
  for (int i = 0; i < n; ++i) {
    readers_.push_back(std::make_unique<Reader>(
        *this, *stubs[static_cast<size_t>(i) % stubs.size()], subjectOf(i), payload));
  }
}

StreamReaders::~StreamReaders() {
  // Raised before cancelling, so the OnDone calls that follow are not counted in ended_.
  closing_ = true;
  for (auto& r : readers_) r->Cancel();
  std::unique_lock<std::mutex> lock(mu_);
  // Returns once every reader's OnDone has run; only then are the readers in readers_ destroyed.
  done_.wait(lock, [this] { return open_ == 0; });
}

bool StreamReaders::allReceiving() const {
  for (const auto& r : readers_) {
    if (!r->receiving()) return false;
  }
  return true;
}

// --- direct libnats subscribers -----------------------------------------------

NatsSubscribers::NatsSubscribers(const std::string& url, const std::string& subject, int n,
                                 size_t payload)
    : payload_(payload), nc_(ConnectNats(url)) {
  for (int i = 0; i < n; ++i) {
    // The Sub's address is the callback closure; unique_ptr keeps it fixed while subs_ grows.
    auto sub = std::make_unique<Sub>();
    sub->owner = this;
    natsStatus s = natsConnection_Subscribe(&sub->handle, nc_, subject.c_str(), &OnMsg, sub.get());
    if (s == NATS_OK) {
      // As the service's subscriptions would be limited if they were slow:
      // libnats's defaults are kept.
      subs_.push_back(std::move(sub));
    } else {
      std::fprintf(stderr, "subscribe: %s\n", natsStatus_GetText(s));
      std::exit(1);
    }
  }
  // A round trip, so the server has every subscription in place before the constructor returns.
  natsConnection_Flush(nc_);
}

NatsSubscribers::~NatsSubscribers() {
  // Unsubscribes first, then closes the connection, and only then destroys the subscriptions and
  // the connection itself.
  for (auto& s : subs_) natsSubscription_Unsubscribe(s->handle);
  natsConnection_Close(nc_);
  for (auto& s : subs_) natsSubscription_Destroy(s->handle);
  natsConnection_Destroy(nc_);
}

void NatsSubscribers::OnMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* sub = static_cast<Sub*>(closure);
  sub->receiving.store(true, std::memory_order_relaxed);
  sub->owner->all_.fetch_add(1, std::memory_order_relaxed);
  // Uses the same size rule as Reader, while all_ counts every message, probes included.
  if (static_cast<size_t>(natsMsg_GetDataLength(msg)) == sub->owner->payload_) {
    sub->owner->received_.fetch_add(1, std::memory_order_relaxed);
  }
  // The callback owns the message under libnats's rules, so it is freed here.
  natsMsg_Destroy(msg);
}

bool NatsSubscribers::allReceiving() const {
  for (const auto& s : subs_) {
    if (!s->receiving.load(std::memory_order_relaxed)) return false;
  }
  return true;
}

// --- the flood ----------------------------------------------------------------

Flood::Flood(const std::string& url, const std::string& subject, size_t payload)
    : subject_(subject), payload_(payload, 'f'), nc_(ConnectNats(url)) {}

Flood::~Flood() {
  Stop();
  natsConnection_Destroy(nc_);
}

bool Flood::Probe(const Receivers& r) {
  const auto start = Clock::now();
  while (!r.allReceiving()) {
    if (SecondsSince(start) > 5) return false;
    // Each empty probe is flushed, so it goes out at once and is not held in libnats's buffer;
    // probes are sent every 10 ms.
    natsConnection_Publish(nc_, subject_.c_str(), nullptr, 0);
    natsConnection_Flush(nc_);
    Sleep(0.01);
  }
  Sleep(0.05);  // the probes still on their way
  return true;
}

void Flood::Start(const Receivers& r, int streams, uint64_t lead) {
  // `r` is captured by reference and must stay alive until Stop has joined this thread.
  thread_ = std::thread([this, &r, streams, lead] {
    const int len = static_cast<int>(payload_.size());
    uint64_t sent = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      // Staying `lead` ahead of the average stream keeps every stream within
      // `lead` plus the spread between streams, far below any queue's bound.
      if (sent - r.received() / static_cast<uint64_t>(streams) >= lead) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      // Publishes in batches of 64 between lead checks, so `sent` can exceed the lead by up to 63.
      for (int i = 0; i < 64; ++i) {
        natsConnection_Publish(nc_, subject_.c_str(), payload_.data(), len);
      }
      sent += 64;
      sent_.store(sent, std::memory_order_relaxed);
    }
  });
}

void Flood::Stop() {
  stop_ = true;
  // The join only happens if the thread is joinable, so Stop may run twice, once here and once
  // from the destructor.
  if (thread_.joinable()) thread_.join();
  // Pushes out whatever libnats still buffers, so that the final `sent` count has really been
  // sent.
  natsConnection_Flush(nc_);
}

// --- held calls -----------------------------------------------------------------

struct HeldCalls::Stream final : grpc::ClientReadReactor<nats::Message> {
  HeldCalls& owner;
  grpc::ClientContext ctx;
  nats::SubscribeRequest req;
  nats::Message msg;

  Stream(HeldCalls& o, Stub& stub, std::string subject) : owner(o) {
    req.set_subject(std::move(subject));
    stub.async()->Subscribe(&ctx, &req, this);
    StartRead(&msg);
    StartCall();
  }
  void OnReadInitialMetadataDone(bool ok) override {
    // Counts a stream once its response headers arrive; a call that fails before that never
    // counts.
    if (ok) owner.ready_.fetch_add(1, std::memory_order_relaxed);
  }
  void OnReadDone(bool ok) override {
    // Keeps reading until the stream fails or is cancelled; the messages themselves are ignored.
    if (ok) StartRead(&msg);
  }
  // Every end goes through Ended, cancellation by the destructor included.
  void OnDone(const grpc::Status&) override { owner.Ended(); }
};

// Holds the context, request and response, which must outlive the asynchronous call.
struct HeldCalls::Unary {
  grpc::ClientContext ctx;
  nats::JetStreamPublishRequest req;
  nats::JetStreamPublishResponse resp;
};

HeldCalls::HeldCalls(const std::vector<std::unique_ptr<Stub>>& stubs) : stubs_(stubs) {}

void HeldCalls::OpenStreams(int first, int n) {
  // Raised before any call starts, so an early end cannot bring open_ to zero too soon.
  open_ += n;
  for (int i = first; i < first + n; ++i) {
    streams_.push_back(std::make_unique<Stream>(
        *this, *stubs_[static_cast<size_t>(i) % stubs_.size()], "idle." + std::to_string(i)));
  }
}

void HeldCalls::StartStalledPublishes(int first, int n) {
  open_ += n;
  for (int i = first; i < first + n; ++i) {
    auto u = std::make_unique<Unary>();
    u->req.set_subject("stall." + std::to_string(i));
    u->req.set_payload(std::string(128, 's'));
    u->req.set_wait_stall(3600);
    stubs_[static_cast<size_t>(i) % stubs_.size()]->async()->JetStreamPublish(
        &u->ctx, &u->req, &u->resp, [this](grpc::Status) { Ended(); });
    // Kept in unaries_ so that its members stay alive until the callback has run.
    unaries_.push_back(std::move(u));
  }
}

void HeldCalls::Ended() {
  ++ended_;
  std::lock_guard<std::mutex> lock(mu_);
  // Decremented under mu_ so that the destructor's wait cannot miss the final notify.
  if (--open_ == 0) done_.notify_all();
}

HeldCalls::~HeldCalls() {
  // Cancels every call, then waits until each has ended, before the streams and unaries are freed.
  for (auto& s : streams_) s->ctx.TryCancel();
  for (auto& u : unaries_) u->ctx.TryCancel();
  std::unique_lock<std::mutex> lock(mu_);
  done_.wait(lock, [this] { return open_ == 0; });
}

}  // namespace bench
