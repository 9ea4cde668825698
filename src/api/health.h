// Health checking (grpc.health.v1.Health) on the servers built from here on:
// gRPC's own implementation, with the service's descriptors compiled into
// the process so that reflection lists and describes it. The statuses are
// the host's to set (host/health.h).
#pragma once

namespace api {

// Turns gRPC's health service on for every server built after the call (a
// process-wide switch of gRPC). Call before building the server.
void EnableHealthChecking();

}  // namespace api
