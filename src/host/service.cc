#include "host/service.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <fcntl.h>
#include <grpc/grpc.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "api/reflection.h"
#include "api/registration.h"
#include "bridge/server.h"
#include "common/log.h"
#include "host/config.h"
#include "host/framework_logging.h"
#include "host/listen_address.h"
#include "host/stop_requests.h"
#include "natslayer/connection.h"
#include "natslayer/url_list.h"

namespace host {
namespace {

// Stops `server` gracefully: the listener closes, running calls (open
// Subscribe streams too) finish on their own. A SIGQUIT meanwhile cancels
// whatever still runs, so an operator can cut the wait short.
void GracefulStop(grpc::Server& server, StopRequests& quit) {
  int done[2];
  if (::pipe2(done, O_CLOEXEC) != 0) {
    server.Shutdown();
    return;
  }
  std::thread stopper([&server, fd = done[1]] {
    server.Shutdown();
    ::close(fd);  // wakes the waiter with POLLHUP
  });
  if (quit.WaitForceOrDone(done[0])) grpc_server_cancel_all_calls(server.c_server());
  stopper.join();
  ::close(done[0]);
}

}  // namespace

void Run() {
  RouteFrameworkLogging();

  const std::string natsURL = EnvOr("NATS_URL", natslayer::kDefaultNatsURL.data());

  natslayer::ConnectionHandlers handlers;
  handlers.disconnected = [](const std::string& err) {
    common::Logf("disconnected: %s", err.c_str());
  };
  handlers.reconnected = [](const std::string& url) {
    common::Logf("reconnected to %s", url.c_str());
  };
  std::string err;
  // Never destroyed: the drain at shutdown still runs on libnats's threads
  // when the process exits.
  natslayer::Connection* nc =
      natslayer::Connection::Connect(natsURL, std::move(handlers), &err).release();
  if (nc == nullptr) common::Fatalf("failed to connect to NATS: %s", err.c_str());
  common::Logf("connected to NATS at %s", nc->ConnectedUrl().c_str());

  const std::string grpcAddr = EnvOr("GRPC_ADDR", kDefaultGrpcAddr);
  ListenAddress where;
  int probe = -1;
  std::string e = ParseListenAddress(grpcAddr, &where);
  if (e.empty()) e = Listen(where, &probe);
  if (!e.empty()) common::Fatalf("failed to listen on %s: %s", grpcAddr.c_str(), e.c_str());
  // gRPC binds again what was bound here ("[::]:50052" takes IPv4 too).
  const std::string bindAddr = LocalAddress(probe);
  ::close(probe);

  grpc::ServerBuilder builder;
  // A second process must not share the port (gRPC turns SO_REUSEPORT on).
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int boundPort = 0;
  builder.AddListeningPort(bindAddr, grpc::InsecureServerCredentials(), &boundPort);

  auto* srv = new bridge::server(*nc);  // lives as long as the process
  api::RegisterNATSServiceServer(builder, srv).release();  // lives as long as the process
  api::RegisterReflection(builder);
  // Like the bridge record, it lives as long as the process.
  api::RegisterUnknownPathHandler(builder).release();

  StopRequests quit;
  quit.Arm();

  std::unique_ptr<grpc::Server> grpcServer = builder.BuildAndStart();
  if (!grpcServer || boundPort == 0) {
    common::Logf("gRPC serve error: listen tcp %s: bind failed", bindAddr.c_str());
    quit.RequestAndWait(15);
  }
  common::Logf("gRPC listening on %s", grpcAddr.c_str());

  quit.Wait();
  common::LogLine("shutting down...");
  if (grpcServer) GracefulStop(*grpcServer, quit);
  nc->Drain();
  // The drain goes on on libnats's threads; the process does not wait for
  // it, and nothing is torn down under threads that may still run.
  ::_exit(0);
}

}  // namespace host
