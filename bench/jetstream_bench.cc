// Load tool: JetStream publish acknowledgements per second.
//
// Runs two measurements against the nats-server at NATS_URL (JetStream
// enabled), each with the same number of concurrent callers that publish
// one message, wait for its acknowledgement and publish the next:
//   1. ceiling: asynchronous publishes made directly through the NATS
//      layer's JetStream context, in this process;
//   2. gRPC: JetStreamPublish calls through the bridge, served in this
//      process on loopback, from callback-API clients.
// Both publish into a file-backed stream that the tool (re)creates.
//
//   jetstream_bench [--callers N] [--seconds S] [--payload BYTES]
#include <grpcpp/grpcpp.h>
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/registration.h"
#include "bridge/server.h"
#include "natslayer/connection.h"
#include "natslayer/jetstream.h"
#include "proto/nats.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// kSubject has to match the stream's bench.> subject filter set in RecreateStream.
constexpr const char* kStream = "BENCH";
constexpr const char* kSubject = "bench.msg";

struct Settings {
  int callers = 64;
  int seconds = 5;
  size_t payload = 128;
};

// Counts acknowledgements and failures while the measurement window is open.
struct Tally {
  // Outcomes count only while counting is true. stop makes each caller finish instead of
  // publishing again.
  std::atomic<bool> counting{false};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> acks{0};
  std::atomic<uint64_t> failures{0};
  // The number of callers still running; each caller decrements it once, when it stops.
  std::atomic<int> inFlight{0};
  std::mutex mu;
  std::condition_variable idle;
  std::string firstError;

  // Outcomes outside the window are dropped, and the text of the first failure is kept under mu.
  void Outcome(bool ok, const std::string& err) {
    if (!counting) return;
    if (ok) {
      ++acks;
      return;
    }
    ++failures;
    std::lock_guard<std::mutex> lock(mu);
    if (firstError.empty()) firstError = err;
  }
  void Finished() {
    std::lock_guard<std::mutex> lock(mu);
    // Decrementing under mu orders it against Measure's predicate check, so the last notify cannot
    // fall between that check and the wait.
    if (--inFlight == 0) idle.notify_all();
  }
};

// Warms up for a second, counts for `s.seconds`, then stops the callers
// and waits for the last outcomes. Returns acknowledgements per second.
double Measure(const Settings& s, Tally& t) {
  // The first second is warm-up and is not counted.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  t.counting = true;
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(s.seconds));
  t.counting = false;
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  t.stop = true;
  std::unique_lock<std::mutex> lock(t.mu);
  // Waits, for at most 60 s, until every caller has seen stop and called Finished.
  t.idle.wait_for(lock, std::chrono::seconds(60), [&] { return t.inFlight == 0; });
  return static_cast<double>(t.acks) / secs;
}

void RecreateStream(natslayer::Connection& nc) {
  natsMsg* reply = nullptr;
  const std::string del = std::string("$JS.API.STREAM.DELETE.") + kStream;
  // The delete's outcome is ignored, so a stream that does not exist yet is no obstacle.
  if (natsConnection_RequestString(&reply, nc.raw(), del.c_str(), "", 5000) == NATS_OK) {
    natsMsg_Destroy(reply);
  }
  const std::string cfg =
      std::string(R"({"name":")") + kStream + R"(","subjects":["bench.>"],"storage":"file"})";
  const std::string create = std::string("$JS.API.STREAM.CREATE.") + kStream;
  natsStatus st = natsConnection_RequestString(&reply, nc.raw(), create.c_str(), cfg.c_str(), 5000);
  if (st != NATS_OK) {
    std::fprintf(stderr, "stream create: %s (is JetStream enabled?)\n", natsStatus_GetText(st));
    std::exit(1);
  }
  const std::string body(natsMsg_GetData(reply), natsMsg_GetDataLength(reply));
  natsMsg_Destroy(reply);
  // JetStream reports an API error as an error key in the reply body, not as a failed request.
  if (body.find("\"error\"") != std::string::npos) {
    std::fprintf(stderr, "stream create: %s\n", body.c_str());
    std::exit(1);
  }
}

// --- 1. the NATS layer directly ---------------------------------------------

class DirectCaller {
 public:
  DirectCaller(natslayer::JetStream& js, const std::string& payload, Tally& t)
      : js_(js), payload_(payload), t_(t) {}

  // Each caller keeps one publish outstanding. The outcome callback calls Next again, so the chain
  // runs until stop.
  void Next() {
    if (t_.stop) {
      t_.Finished();
      return;
    }
    natslayer::JetStreamMsg msg;
    msg.subject = kSubject;
    msg.data = payload_;
    js_.PublishAsync(std::move(msg),
                     [this](std::shared_ptr<natslayer::PendingAck> paf, std::string err) {
                       // Without a PendingAck the publish never started; it counts as a failure
                       // and the next one is tried at once.
                       if (!paf) {
                         t_.Outcome(false, err);
                         Next();
                         return;
                       }
                       paf->OnOutcome([this](const natslayer::PubAckResult& r) {
                         t_.Outcome(r.err.empty(), r.err);
                         Next();
                       });
                     });
  }

 private:
  natslayer::JetStream& js_;
  const std::string& payload_;
  Tally& t_;
};

double RunDirect(const Settings& s, natslayer::Connection& nc, const std::string& payload,
                 Tally& t) {
  // js lives until RunDirect returns, and Measure waits for the callers before that.
  auto js = natslayer::JetStream::Create(nc, {});
  std::vector<std::unique_ptr<DirectCaller>> callers;
  // inFlight is set to the caller count before any caller starts, so an early Finished cannot
  // bring it to zero first.
  t.inFlight = s.callers;
  for (int i = 0; i < s.callers; ++i) {
    callers.push_back(std::make_unique<DirectCaller>(*js, payload, t));
  }
  for (auto& c : callers) c->Next();
  return Measure(s, t);
}

// --- 2. JetStreamPublish over gRPC ------------------------------------------

class GrpcCaller {
 public:
  GrpcCaller(nats::NATSService::Stub& stub, const std::string& payload, Tally& t)
      : stub_(stub), t_(t) {
    req_.set_subject(kSubject);
    req_.set_payload(payload);
    req_.set_wait_stall(30);
  }

  void Next() {
    if (t_.stop) {
      t_.Finished();
      return;
    }
    // Each publish gets a fresh ClientContext, since a context serves one call. req_ is reused
    // unchanged, and resp_ is cleared for the next reply.
    ctx_ = std::make_unique<grpc::ClientContext>();
    resp_.Clear();
    stub_.async()->JetStreamPublish(ctx_.get(), &req_, &resp_, [this](grpc::Status st) {
      if (!st.ok()) {
        t_.Outcome(false, "gRPC: " + st.error_message());
      } else {
        t_.Outcome(resp_.ok(), resp_.err());
      }
      Next();
    });
  }

 private:
  nats::NATSService::Stub& stub_;
  Tally& t_;
  nats::JetStreamPublishRequest req_;
  nats::JetStreamPublishResponse resp_;
  std::unique_ptr<grpc::ClientContext> ctx_;
};

double RunGrpc(const Settings& s, natslayer::Connection& nc, const std::string& payload, Tally& t) {
  bridge::server srv(nc);
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free port, which is written to port once the server starts.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  auto natsService = api::RegisterNATSServiceServer(builder, &srv);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "gRPC server did not start\n");
    std::exit(1);
  }
  auto stub = nats::NATSService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  {
    grpc::ClientContext ctx;
    nats::JetStreamResponse resp;
    // One synchronous GetJetStream call has to succeed before any caller starts.
    if (!stub->GetJetStream(&ctx, nats::JetStreamOptions(), &resp).ok() || !resp.ok()) {
      std::fprintf(stderr, "GetJetStream failed\n");
      std::exit(1);
    }
  }
  std::vector<std::unique_ptr<GrpcCaller>> callers;
  t.inFlight = s.callers;
  for (int i = 0; i < s.callers; ++i) {
    callers.push_back(std::make_unique<GrpcCaller>(*stub, payload, t));
  }
  for (auto& c : callers) c->Next();
  const double rate = Measure(s, t);
  // Gives in-flight calls up to 5 s before the server stops.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  return rate;
}

void Report(const char* name, double rate, const Tally& t) {
  std::printf("%-34s %10.0f acks/s   (%llu acks, %llu failures%s%s)\n", name, rate,
              static_cast<unsigned long long>(t.acks.load()),
              static_cast<unsigned long long>(t.failures.load()),
              t.firstError.empty() ? "" : ", first: ", t.firstError.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  // Flags come in pairs; a trailing lone argument is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--callers") == 0) {
      s.callers = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      s.seconds = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--payload") == 0) {
      s.payload = static_cast<size_t>(std::atol(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: %s [--callers N] [--seconds S] [--payload BYTES]\n", argv[0]);
      return 2;
    }
  }
  const char* url = std::getenv("NATS_URL");
  std::string err;
  auto nc = natslayer::Connection::Connect(url ? url : "nats://127.0.0.1:4222", {}, &err);
  if (!nc) {
    std::fprintf(stderr, "connect: %s\n", err.c_str());
    return 1;
  }
  const std::string payload(s.payload, 'p');
  std::printf("%d concurrent callers, %zu-byte payload, %d s per run, file-backed stream\n",
              s.callers, s.payload, s.seconds);

  // The stream is recreated before each run, so both start from an empty file-backed stream.
  RecreateStream(*nc);
  Tally direct;
  const double ceiling = RunDirect(s, *nc, payload, direct);
  Report("NATS layer, in-process (ceiling)", ceiling, direct);

  RecreateStream(*nc);
  Tally viaGrpc;
  const double grpcRate = RunGrpc(s, *nc, payload, viaGrpc);
  Report("JetStreamPublish over gRPC", grpcRate, viaGrpc);

  // A zero ceiling prints 0 instead of dividing by it.
  std::printf("ratio gRPC / ceiling: %.2f\n", ceiling > 0 ? grpcRate / ceiling : 0.0);
  return 0;
}
