// The service's metrics, in the Prometheus text format at /metrics on
// METRICS_ADDR when it is set; nothing listens otherwise. Every metric name
// and label is in metrics.cc. No label carries a subject or anything else a
// client chooses (a path outside the served methods counts as "unknown"),
// so the number of series stays bounded.
//
// Counted from three places:
//  - gRPC's side of every call, through a server interceptor: calls per
//    method and final status code, nats.Message written to Subscribe
//    streams, open Subscribe streams, JetStreamPublish calls in progress;
//  - the bridge, as its Observer: messages published, messages dropped;
//  - the host's NATS connection handlers: connection state, reconnects.
//
// Thread-safety: every method may be called from any thread, the NATS
// connection's I/O thread included. Counting is an atomic update that never
// waits for a scrape. Serve() is called once, from the host's thread.
//
// Lifetime: made once by the host before the NATS connection; lives as long
// as the process, as the interceptors and the scrapes' threads refer to it.
#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <memory>
#include <string>

#include "bridge/observer.h"

namespace host {

class Metrics final : public bridge::Observer {
 public:
  Metrics();
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Starts serving /metrics on `addr`, which reads as GRPC_ADDR does
  // (host/listen_address.h), over IPv4 only: no host means every IPv4
  // address. Returns "" once listening, else the reason ("listen tcp:
  // address 70000: invalid port", "listen tcp 127.0.0.1:9090: bind: address
  // already in use", "listen tcp [::1]:9090: metrics are served over IPv4
  // only").
  std::string Serve(const std::string& addr);

  // The interceptor factory for the gRPC server (ServerBuilder takes it).
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewInterceptorFactory();

  // bridge::Observer.
  void OnPublished(Published kind, size_t payloadBytes) override;
  void OnDropped() override;

  enum class NatsState { kConnected, kReconnecting, kClosed };
  void SetNatsState(NatsState state);
  // The connection is back: counts a reconnect, and kConnected.
  void OnReconnected();

 private:
  struct Impl;
  class CallInterceptor;
  class InterceptorFactory;
  const std::unique_ptr<Impl> impl_;
};

}  // namespace host
