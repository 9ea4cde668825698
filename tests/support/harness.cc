/*
 * Gives tests two ways to reach the bridge over gRPC. InProcessService connects to NATS, wraps the
 * connection in a bridge server and serves it inside the test on a loopback port that gRPC picks.
 * ServiceProcess launches the NATSBRIDGE_BIN executable with NATS_URL and GRPC_ADDR set. Both hand
 * out stubs that dial the address they recorded.
 */
#include "support/harness.h"

#include <gtest/gtest.h>

#include "api/reflection.h"
#include "api/registration.h"
#include "support/ports.h"

namespace testsupport {

InProcessService::InProcessService(const std::string& natsURL, natslayer::ConnectTuning tuning) {
  std::string err;
  nc_ = natslayer::Connection::Connect(natsURL, {}, &err, tuning);
  if (!nc_) {
    ADD_FAILURE() << "connect: " << err;
    // Aborts instead of returning, because the bridge and every accessor dereference nc_.
    std::abort();
  }
  bridge_ = std::make_unique<bridge::server>(*nc_);
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the kernel choose; gRPC fills `port` during BuildAndStart, so address_ can only be
  // formed after that call.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  api::RegisterNATSServiceServer(builder, bridge_.get());
  api::RegisterReflection(builder);
  unknownPaths_ = api::RegisterUnknownPathHandler(builder);
  grpcServer_ = builder.BuildAndStart();
  address_ = "127.0.0.1:" + std::to_string(port);
}

InProcessService::~InProcessService() {
  // Teardown runs in the reverse order of setup: the server stops calls first, with up to five
  // seconds' grace, then the bridge it calls into, then the connection.
  grpcServer_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  grpcServer_.reset();
  bridge_.reset();
  nc_.reset();
}

std::shared_ptr<grpc::Channel> InProcessService::NewChannel() const {
  return grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
}

std::unique_ptr<nats::NATSService::Stub> InProcessService::NewStub() const {
  return nats::NATSService::NewStub(NewChannel());
}

namespace {

// If `env` already holds NATS_URL or GRPC_ADDR, emplace keeps that value, but `addr` still reports
// the freshly picked port.
std::map<std::string, std::string> WithAddr(const std::string& natsURL,
                                            std::map<std::string, std::string> env,
                                            std::string* addr) {
  *addr = "127.0.0.1:" + std::to_string(FreePort());
  env.emplace("NATS_URL", natsURL);
  env.emplace("GRPC_ADDR", *addr);
  return env;
}

}  // namespace

// ServiceAddress is listed as a base before Process, so address_ exists before WithAddr writes
// into it.
ServiceProcess::ServiceProcess(const std::string& natsURL, std::map<std::string, std::string> env)
    : Process({NATSBRIDGE_BIN}, WithAddr(natsURL, std::move(env), &address_)) {}

bool ServiceProcess::WaitReady(std::chrono::milliseconds timeout) {
  return WaitForLine("gRPC listening on", timeout).has_value();
}

std::unique_ptr<nats::NATSService::Stub> ServiceProcess::NewStub() const {
  return nats::NATSService::NewStub(
      grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()));
}

std::unique_ptr<Process> StartServiceRaw(std::map<std::string, std::string> env) {
  return std::make_unique<Process>(std::vector<std::string>{NATSBRIDGE_BIN}, std::move(env));
}

}  // namespace testsupport
