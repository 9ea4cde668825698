// Test harnesses that drive the service over real gRPC against a real
// nats-server:
//  - InProcessService: the bridge, reflection and unknown-path handler on a
//    gRPC server inside the test process (so sanitizers see the bridge);
//  - ServiceProcess: the natsbridge binary as a child process, for the
//    host's lines, signals and exit statuses;
//  - NatsClient: a plain libnats connection for the test's own side.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <nats/nats.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "bridge/server.h"
#include "natslayer/connection.h"
#include "proto/nats.grpc.pb.h"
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
  std::unique_ptr<grpc::Service> service_;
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

class NatsClient {
 public:
  explicit NatsClient(const std::string& url);
  ~NatsClient();
  natsConnection* get() const { return nc_; }

  // A synchronous subscription; messages are fetched with Next().
  natsSubscription* SubscribeSync(const std::string& subject);
  // The next message of `sub`, or nullptr after `timeout`. Caller owns it.
  natsMsg* Next(natsSubscription* sub, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void Publish(const std::string& subject, const std::string& data);
  void Flush();

 private:
  natsConnection* nc_ = nullptr;
  std::vector<natsSubscription*> subs_;
};

// Deadline helper for client contexts.
inline std::chrono::system_clock::time_point In(std::chrono::milliseconds d) {
  return std::chrono::system_clock::now() + d;
}

}  // namespace testsupport
