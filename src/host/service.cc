#include "host/service.h"

#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "api/health.h"
#include "api/reflection.h"
#include "api/registration.h"
#include "bridge/server.h"
#include "common/duration.h"
#include "common/log.h"
#include "common/quote.h"
#include "host/config.h"
#include "host/framework_logging.h"
#include "host/health.h"
#include "host/listen_address.h"
#include "host/listener.h"
#include "host/memory_release.h"
#include "host/metrics.h"
#include "host/stop_requests.h"
#include "natslayer/connection.h"
#include "natslayer/url_list.h"

namespace host {
namespace {

// Stops `server` gracefully: the listener closes, running calls (open
// Subscribe streams too) finish on their own. A SIGQUIT meanwhile cancels
// whatever still runs, so an operator can cut the wait short; so does the
// end of the grace period, `graceNanos` after `stopAt` (the first stop
// request), when one is set.
void GracefulStop(grpc::Server& server, StopRequests& quit,
                  std::chrono::steady_clock::time_point stopAt, std::optional<int64_t> graceNanos) {
  std::optional<std::chrono::steady_clock::time_point> graceEnd;
  if (graceNanos) graceEnd = common::DeadlineAfter(stopAt, *graceNanos);
  int done[2];
  if (::pipe2(done, O_CLOEXEC) != 0) {
    if (graceEnd) {
      server.Shutdown(std::chrono::system_clock::now() +
                      (*graceEnd - std::chrono::steady_clock::now()));
    } else {
      server.Shutdown();
    }
    return;
  }
  std::thread stopper([&server, fd = done[1]] {
    server.Shutdown();
    ::close(fd);  // wakes the waiter with POLLHUP
  });
  switch (quit.WaitForceOrDone(done[0], graceEnd)) {
    case StopRequests::Outcome::kDone:
      break;
    case StopRequests::Outcome::kGraceOver:
      common::Logf("shutdown grace period (%s) over: cancelling open calls",
                   *graceNanos > 0 ? common::FormatDuration(*graceNanos).c_str() : "0s");
      grpc_server_cancel_all_calls(server.c_server());
      break;
    case StopRequests::Outcome::kForced:
      grpc_server_cancel_all_calls(server.c_server());
      break;
  }
  stopper.join();
  ::close(done[0]);
}

}  // namespace

void Run() {
  RouteFrameworkLogging();

  std::optional<int64_t> graceNanos;  // unset: the stop waits for open calls
  if (const std::string grace = EnvOr("SHUTDOWN_GRACE", ""); !grace.empty()) {
    int64_t nanos = 0;
    const std::string e = ParseShutdownGrace(grace, &nanos);
    if (!e.empty()) {
      common::Fatalf("invalid SHUTDOWN_GRACE %s: %s", common::Quote(grace).c_str(), e.c_str());
    }
    graceNanos = nanos;
  }
  const std::string metricsAddr = EnvOr("METRICS_ADDR", "");
  std::optional<nats::JetStreamOptions> jsDefault;  // unset: none until GetJetStream
  if (const std::string v = EnvOr("JETSTREAM_DEFAULT", ""); !v.empty()) {
    nats::JetStreamOptions opts;
    const std::string e = ParseJetStreamDefault(v, &opts);
    if (!e.empty()) {
      common::Fatalf("invalid JETSTREAM_DEFAULT %s: %s", common::Quote(v).c_str(), e.c_str());
    }
    jsDefault = opts;
  }
  uint64_t maxOpenCalls = kDefaultMaxOpenCalls;
  if (const std::string max = EnvOr("MAX_OPEN_CALLS", ""); !max.empty()) {
    const std::string e = ParseMaxOpenCalls(max, &maxOpenCalls);
    if (!e.empty()) {
      common::Fatalf("invalid MAX_OPEN_CALLS %s: %s", common::Quote(max).c_str(), e.c_str());
    }
  }

  const std::string natsURL = EnvOr("NATS_URL", natslayer::kDefaultNatsURL.data());

  // Both live as long as the process: the connection's handlers, gRPC's
  // threads and the bridge refer to them.
  auto* health = new Health();
  Metrics* metrics = metricsAddr.empty() ? nullptr : new Metrics();

  // The drain at shutdown ends the connection while the process exits; its
  // closing line would come or not depending on which thread is faster, so
  // it never comes.
  static std::atomic<bool> draining{false};
  natslayer::ConnectionHandlers handlers;
  handlers.disconnected = [health, metrics](const std::string& err) {
    if (draining.load()) return;
    health->SetNatsUp(false);
    if (metrics != nullptr) {
      metrics->SetNatsState(err == "<nil>" ? Metrics::NatsState::kClosed
                                           : Metrics::NatsState::kReconnecting);
    }
    common::Logf("disconnected: %s", err.c_str());
  };
  handlers.reconnected = [health, metrics](const std::string& url) {
    health->SetNatsUp(true);
    if (metrics != nullptr) metrics->OnReconnected();
    common::Logf("reconnected to %s", url.c_str());
  };
  std::string err;
  // Never destroyed: the drain at shutdown still runs on the connection's
  // I/O thread when the process exits.
  natslayer::Connection* nc =
      natslayer::Connection::Connect(natsURL, std::move(handlers), &err).release();
  if (nc == nullptr) common::Fatalf("failed to connect to NATS: %s", err.c_str());
  common::Logf("connected to NATS at %s", nc->ConnectedUrl().c_str());

  const std::string grpcAddr = EnvOr("GRPC_ADDR", kDefaultGrpcAddr);
  // Our own socket, bound once: its bind decides between the two lines.
  ListenAddress where;
  int listenFd = -1;
  std::string e = ParseListenAddress(grpcAddr, &where);
  if (e.empty()) e = Listen(where, &listenFd);
  if (!e.empty()) common::Fatalf("failed to listen on %s: %s", grpcAddr.c_str(), e.c_str());
  if (metrics != nullptr) {
    e = metrics->Serve(metricsAddr);
    if (!e.empty()) {
      common::Fatalf("failed to serve metrics on %s: %s", metricsAddr.c_str(), e.c_str());
    }
    common::Logf("metrics listening on %s", metricsAddr.c_str());
  }

  api::EnableHealthChecking();
  grpc::ServerBuilder builder;
  // gRPC binds nothing itself (connections come through the acceptor); any
  // port it were given must still not be shared with a second process
  // (gRPC turns SO_REUSEPORT on by default).
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  auto acceptor = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
      grpc::InsecureServerCredentials());

  if (metrics != nullptr) {
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
    creators.push_back(metrics->NewInterceptorFactory());
    builder.experimental().SetInterceptorCreators(std::move(creators));
  }

  if (maxOpenCalls != 0) {
    // One connection alone cannot hold more streams than the process takes,
    // with room for the unary calls beside them and for the one more stream
    // that hears RESOURCE_EXHAUSTED rather than waiting unseen for a free
    // stream in its client.
    constexpr uint64_t kRoom = 100;
    builder.AddChannelArgument(
        GRPC_ARG_MAX_CONCURRENT_STREAMS,
        static_cast<int>(std::min<uint64_t>(maxOpenCalls + kRoom, INT32_MAX)));
  }
  // Lives as long as the process.
  auto* srv = new bridge::server(*nc, metrics, maxOpenCalls);
  if (jsDefault) srv->UseJetStream(*jsDefault);
  api::RegisterNATSServiceServer(builder, srv);
  api::RegisterReflection(builder);
  // Like the bridge record, it lives as long as the process.
  api::RegisterUnknownPathHandler(builder).release();

  StopRequests quit;
  quit.Arm();

  std::unique_ptr<grpc::Server> grpcServer = builder.BuildAndStart();
  if (!grpcServer) {
    common::Fatalf("failed to listen on %s: the gRPC server did not start", grpcAddr.c_str());
  }
  health->Attach(grpcServer->GetHealthCheckService());
  // Never destroyed, like the server it feeds.
  auto* listener = new Listener(listenFd, std::move(acceptor), [&quit](const std::string& reason) {
    common::Logf("gRPC serve error: %s", reason.c_str());
    quit.RequestAndWait(15);
  });
  MemoryRelease memoryRelease;  // until the end of the stop
  listener->Start();
  common::Logf("gRPC listening on %s", grpcAddr.c_str());

  quit.Wait();
  const auto stopAt = std::chrono::steady_clock::now();
  common::LogLine("shutting down...");
  // Health checking says so first, while the connections still carry it.
  health->Stop();
  // New connections are refused from here on; gRPC must not be handed one
  // once its Shutdown has begun.
  listener->Stop();
  GracefulStop(*grpcServer, quit, stopAt, graceNanos);
  draining.store(true);
  nc->Drain();
  // The drain goes on on the connection's I/O thread; the process does not
  // wait for it, and nothing is torn down under threads that may still run.
  ::_exit(0);
}

}  // namespace host
