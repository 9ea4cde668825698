#include "host/metrics.h"

#include <CivetServer.h>
#include <google/protobuf/descriptor.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <exception>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host/listen_address.h"

namespace host {
namespace {

// The services whose methods are counted under their own names: every
// service the process serves.
constexpr const char* kServices[] = {
    "nats.NATSService",
    "grpc.health.v1.Health",
    "grpc.reflection.v1.ServerReflection",
    "grpc.reflection.v1alpha.ServerReflection",
};

// The "code" label: the canonical status code names, by number.
constexpr const char* kCodeNames[] = {
    "OK",
    "CANCELLED",
    "UNKNOWN",
    "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED",
    "NOT_FOUND",
    "ALREADY_EXISTS",
    "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED",
    "FAILED_PRECONDITION",
    "ABORTED",
    "OUT_OF_RANGE",
    "UNIMPLEMENTED",
    "INTERNAL",
    "UNAVAILABLE",
    "DATA_LOSS",
    "UNAUTHENTICATED",
};
constexpr size_t kCodes = std::size(kCodeNames);

// civetweb reports through this callback, on the thread that meets the
// problem. Serve() keeps the first report of the start-up (its bind
// failure, with the reason); every other report is dropped, so that
// civetweb writes nothing anywhere.
thread_local std::string* tStartError = nullptr;

int OnCivetLog(const mg_connection* /*conn*/, const char* message) {
  if (tStartError != nullptr && tStartError->empty()) *tStartError = message;
  return 1;  // handled
}

}  // namespace

struct Metrics::Impl {
  // One method as its calls are counted.
  struct Method {
    enum class Kind { kOther, kSubscribe, kJetStreamPublish };
    std::string service;
    std::string name;
    Kind kind = Kind::kOther;
    // The calls' counter per status code, made on first use; a race makes
    // the same counter twice over, as the family hands out one per labels.
    std::array<std::atomic<prometheus::Counter*>, kCodes> byCode{};
  };

  Impl()
      : registry(std::make_shared<prometheus::Registry>()),
        calls(prometheus::BuildCounter()
                  .Name("natsbridge_grpc_calls_total")
                  .Help("gRPC calls ended, by method and final status code")
                  .Register(*registry)),
        publishedMsgs(prometheus::BuildCounter()
                          .Name("natsbridge_published_messages_total")
                          .Help("Messages published into NATS: core publishes accepted by the "
                                "connection, JetStream publishes acknowledged by their stream")
                          .Register(*registry)),
        publishedBytes(prometheus::BuildCounter()
                           .Name("natsbridge_published_bytes_total")
                           .Help("Payload bytes of the messages published into NATS")
                           .Register(*registry)),
        publishedCore{&publishedMsgs.Add({{"kind", "core"}}),
                      &publishedBytes.Add({{"kind", "core"}})},
        publishedJetStream{&publishedMsgs.Add({{"kind", "jetstream"}}),
                           &publishedBytes.Add({{"kind", "jetstream"}})},
        deliveredMsgs(prometheus::BuildCounter()
                          .Name("natsbridge_delivered_messages_total")
                          .Help("Messages written to Subscribe streams")
                          .Register(*registry)
                          .Add({})),
        deliveredBytes(prometheus::BuildCounter()
                           .Name("natsbridge_delivered_bytes_total")
                           .Help("Bytes of the nats.Message written to Subscribe streams "
                                 "(payload, subject, reply and headers, as encoded)")
                           .Register(*registry)
                           .Add({})),
        dropped(prometheus::BuildCounter()
                    .Name("natsbridge_dropped_messages_total")
                    .Help("Messages dropped because a Subscribe stream's queue was full "
                          "(slow consumers)")
                    .Register(*registry)
                    .Add({})),
        subscribeStreams(prometheus::BuildGauge()
                             .Name("natsbridge_subscribe_streams")
                             .Help("Subscribe streams open")
                             .Register(*registry)
                             .Add({})),
        jetStreamWaiting(prometheus::BuildGauge()
                             .Name("natsbridge_jetstream_publish_waiting")
                             .Help("JetStreamPublish calls in progress (waiting for their "
                                   "acknowledgement)")
                             .Register(*registry)
                             .Add({})),
        natsState(prometheus::BuildGauge()
                      .Name("natsbridge_nats_connection_state")
                      .Help("The NATS connection's state: 1 for the current one")
                      .Register(*registry)),
        stateGauges{&natsState.Add({{"state", "connected"}}),
                    &natsState.Add({{"state", "reconnecting"}}),
                    &natsState.Add({{"state", "closed"}})},
        reconnects(prometheus::BuildCounter()
                       .Name("natsbridge_nats_reconnects_total")
                       .Help("Times the NATS connection came back after a loss")
                       .Register(*registry)
                       .Add({})) {
    const google::protobuf::DescriptorPool* pool =
        google::protobuf::DescriptorPool::generated_pool();
    for (const char* serviceName : kServices) {
      const google::protobuf::ServiceDescriptor* service = pool->FindServiceByName(serviceName);
      if (service == nullptr) continue;
      for (int i = 0; i < service->method_count(); ++i) {
        auto m = std::make_unique<Method>();
        m->service = service->full_name();
        m->name = service->method(i)->name();
        if (m->service == "nats.NATSService" && m->name == "Subscribe") {
          m->kind = Method::Kind::kSubscribe;
        } else if (m->service == "nats.NATSService" && m->name == "JetStreamPublish") {
          m->kind = Method::Kind::kJetStreamPublish;
        }
        methods.emplace("/" + m->service + "/" + m->name, std::move(m));
      }
    }
    unknown.service = "unknown";
    unknown.name = "unknown";
  }

  Method& Find(const char* path) {
    if (path == nullptr) return unknown;
    auto it = methods.find(path);
    return it == methods.end() ? unknown : *it->second;
  }

  void CountCall(Method& m, grpc::StatusCode code) {
    size_t i = static_cast<size_t>(code);
    if (i >= kCodes) i = static_cast<size_t>(grpc::StatusCode::UNKNOWN);
    prometheus::Counter* c = m.byCode[i].load(std::memory_order_acquire);
    if (c == nullptr) {
      c = &calls.Add({{"service", m.service}, {"method", m.name}, {"code", kCodeNames[i]}});
      m.byCode[i].store(c, std::memory_order_release);
    }
    c->Increment();
  }

  struct PublishedPair {
    prometheus::Counter* msgs;
    prometheus::Counter* bytes;
  };

  const std::shared_ptr<prometheus::Registry> registry;
  prometheus::Family<prometheus::Counter>& calls;
  prometheus::Family<prometheus::Counter>& publishedMsgs;
  prometheus::Family<prometheus::Counter>& publishedBytes;
  const PublishedPair publishedCore;
  const PublishedPair publishedJetStream;
  prometheus::Counter& deliveredMsgs;
  prometheus::Counter& deliveredBytes;
  prometheus::Counter& dropped;
  prometheus::Gauge& subscribeStreams;
  prometheus::Gauge& jetStreamWaiting;
  prometheus::Family<prometheus::Gauge>& natsState;
  // By NatsState: connected, reconnecting, closed.
  const std::array<prometheus::Gauge*, 3> stateGauges;
  prometheus::Counter& reconnects;

  // By path ("/nats.NATSService/Publish"); fixed at construction.
  std::unordered_map<std::string, std::unique_ptr<Method>> methods;
  Method unknown;  // every other path

  std::mutex stateMu;  // one state change at a time

  CivetCallbacks callbacks;
  std::unique_ptr<prometheus::Exposer> exposer;  // set by Serve()
};

// One call's counting. gRPC makes one per call and destroys it when the call
// is over. A Subscribe call runs one operation at a time, so the size noted
// before a write is that write's when it completes.
class Metrics::CallInterceptor final : public grpc::experimental::Interceptor {
 public:
  CallInterceptor(Impl& m, Impl::Method& method) : m_(m), method_(method) {
    if (prometheus::Gauge* g = OpenCalls()) g->Increment();
  }
  ~CallInterceptor() override {
    if (prometheus::Gauge* g = OpenCalls()) g->Decrement();
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* batch) override {
    using grpc::experimental::InterceptionHookPoints;
    if (method_.kind == Impl::Method::Kind::kSubscribe) {
      if (batch->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
        // The bridge's methods take and give raw bytes: the message as
        // written is a ByteBuffer already.
        const void* original = batch->GetSendMessage();
        const grpc::ByteBuffer* bytes = original != nullptr
                                            ? static_cast<const grpc::ByteBuffer*>(original)
                                            : batch->GetSerializedSendMessage();
        writing_ = bytes != nullptr ? bytes->Length() : 0;
      }
      if (batch->QueryInterceptionHookPoint(InterceptionHookPoints::POST_SEND_MESSAGE) &&
          batch->GetSendMessageStatus()) {
        m_.deliveredMsgs.Increment();
        m_.deliveredBytes.Increment(static_cast<double>(writing_));
      }
    }
    if (batch->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      m_.CountCall(method_, batch->GetSendStatus().error_code());
    }
    batch->Proceed();
  }

 private:
  // The gauge of the calls of this kind that are open, if any is kept.
  prometheus::Gauge* OpenCalls() const {
    switch (method_.kind) {
      case Impl::Method::Kind::kSubscribe:
        return &m_.subscribeStreams;
      case Impl::Method::Kind::kJetStreamPublish:
        return &m_.jetStreamWaiting;
      case Impl::Method::Kind::kOther:
        break;
    }
    return nullptr;
  }

  Impl& m_;
  Impl::Method& method_;
  size_t writing_ = 0;  // bytes of the write under way (Subscribe)
};

class Metrics::InterceptorFactory final
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit InterceptorFactory(Impl& m) : m_(m) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    return new CallInterceptor(m_, m_.Find(info->method()));
  }

 private:
  Impl& m_;
};

Metrics::Metrics() : impl_(std::make_unique<Impl>()) { SetNatsState(NatsState::kConnected); }

Metrics::~Metrics() = default;

std::string Metrics::Serve(const std::string& addr) {
  // The address is read and bound as GRPC_ADDR is, for the same forms and
  // error texts; civetweb then binds the numeric address our bind arrived
  // at. Debian's civetweb speaks IPv4 only: no host means every IPv4
  // address, and an IPv6 address is refused here, with a reason.
  ListenAddress where;
  int fd = -1;
  std::string err = ParseListenAddress(addr, &where);
  if (err.empty() && where.host.empty()) where.host = "0.0.0.0";
  if (err.empty()) err = Listen(where, &fd);
  if (!err.empty()) return err;
  const std::string bound = LocalAddress(fd);
  ::close(fd);
  if (bound.front() == '[') return "listen tcp " + bound + ": metrics are served over IPv4 only";

  impl_->callbacks.log_message = &OnCivetLog;
  std::string startError;
  tStartError = &startError;
  try {
    impl_->exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", bound, "num_threads", "2"}, &impl_->callbacks);
  } catch (const std::exception& e) {
    err = "listen tcp " + bound + ": " + (startError.empty() ? e.what() : startError);
  }
  tStartError = nullptr;
  if (!err.empty()) return err;
  impl_->exposer->RegisterCollectable(impl_->registry);
  return "";
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
Metrics::NewInterceptorFactory() {
  return std::make_unique<InterceptorFactory>(*impl_);
}

void Metrics::OnPublished(Published kind, size_t payloadBytes) {
  const Impl::PublishedPair& p =
      kind == Published::kCore ? impl_->publishedCore : impl_->publishedJetStream;
  p.msgs->Increment();
  p.bytes->Increment(static_cast<double>(payloadBytes));
}

void Metrics::OnDropped() { impl_->dropped.Increment(); }

void Metrics::SetNatsState(NatsState state) {
  std::lock_guard<std::mutex> lock(impl_->stateMu);
  for (size_t i = 0; i < impl_->stateGauges.size(); ++i) {
    impl_->stateGauges[i]->Set(i == static_cast<size_t>(state) ? 1 : 0);
  }
}

void Metrics::OnReconnected() {
  impl_->reconnects.Increment();
  SetNatsState(NatsState::kConnected);
}

}  // namespace host
