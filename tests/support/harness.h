// Test harnesses that drive the service over real gRPC against a real
// nats-server:
//  - InProcessService: the bridge, reflection and unknown-path handler on a
//    gRPC server inside the test process (so sanitizers see the bridge);
//  - ServiceProcess: the natsbridge binary as a child process, for the
//    host's lines, signals and exit statuses.
// The test's own NATS side is support/nats_client.h.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "bridge/server.h"
#include "natslayer/connection.h"
#include "proto/nats.grpc.pb.h"
#include "support/nats_client.h"
#include "support/process.h"

namespace testsupport {

class InProcessService {
 public:
  // Connects to `natsURL` (fails the test on error) and serves on a free
  // loopback port.
  explicit InProcessService(const std::string& natsURL, natslayer::ConnectTuning tuning = {});
  ~InProcessService();

  const std::string& address() const { return address_; }
  std::shared_ptr<grpc::Channel> NewChannel() const;
  std::unique_ptr<nats::NATSService::Stub> NewStub() const;
  natslayer::Connection& connection() { return *nc_; }
  grpc::Server& grpcServer() { return *grpcServer_; }

 private:
  std::unique_ptr<natslayer::Connection> nc_;
  std::unique_ptr<bridge::server> bridge_;
  std::unique_ptr<grpc::CallbackGenericService> unknownPaths_;
  std::unique_ptr<grpc::Server> grpcServer_;
  std::string address_;
};

// Holds the address so that it is set before the Process base starts.
struct ServiceAddress {
  std::string address_;
};

class ServiceProcess : private ServiceAddress, public Process {
 public:
  // Starts natsbridge with NATS_URL=`natsURL` and GRPC_ADDR on a free
  // loopback port, plus `env`. Does not wait for it.
  explicit ServiceProcess(const std::string& natsURL, std::map<std::string, std::string> env = {});
  // Waits for "gRPC listening on"; false on time-out.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  const std::string& address() const { return address_; }
  std::unique_ptr<nats::NATSService::Stub> NewStub() const;
};

// Starts natsbridge with exactly these variables set or unset on top of the
// test's environment (no GRPC_ADDR default added).
std::unique_ptr<Process> StartServiceRaw(std::map<std::string, std::string> env);

// Deadline helper for client contexts.
inline std::chrono::system_clock::time_point In(std::chrono::milliseconds d) {
  return std::chrono::system_clock::now() + d;
}

}  // namespace testsupport
