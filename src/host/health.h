// Health checking as the host drives it, on gRPC's own implementation of
// grpc.health.v1.Health: "" (the server as a whole) and nats.NATSService are
// SERVING while the NATS connection is up, NOT_SERVING while it is lost
// (reconnecting) and, for good, from the first stop request on. Watch
// streams every change; updates that come in a quick run may be merged, the
// last state always stands.
//
// Thread-safety: every method may be called from any thread. SetNatsUp() is
// called by the NATS connection's handlers on its I/O thread, which never
// runs gRPC work (setting a status writes to every Watch stream): it records
// the state and hands the update to a gRPC thread through an alarm, which
// applies the state current at that moment, under the lock.
//
// Lifetime: lives as long as the process (pending alarms refer to it).
#pragma once

#include <grpcpp/health_check_service_interface.h>

#include <mutex>
#include <optional>

namespace host {

class Health {
 public:
  // Sets the statuses after the current state. Once, after the gRPC server
  // has started; `hc` is that server's health service.
  void Attach(grpc::HealthCheckServiceInterface* hc);

  // The NATS connection is up, or lost. From any thread, the I/O thread
  // included.
  void SetNatsUp(bool up);

  // The first stop request: NOT_SERVING from here on, whatever the
  // connection does.
  void Stop();

 private:
  // Sets the statuses after the current state. REQUIRES: mu_ held.
  void ApplyLocked();

  std::mutex mu_;
  grpc::HealthCheckServiceInterface* hc_ = nullptr;  // guarded by mu_; null until Attach
  bool natsUp_ = true;                               // guarded by mu_
  bool stopped_ = false;                             // guarded by mu_
  // What hc_ was last told, so that Watch streams see changes only.
  std::optional<bool> applied_;  // guarded by mu_
};

}  // namespace host
