// Registration of the bridge on a gRPC server, and the answer for paths
// outside the registered services.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_builder.h>

#include <memory>

#include "bridge/server.h"

namespace api {

// Registers `impl` as nats.NATSService, and sets the server's receive limit
// to bridge::kFrameworkReceiveLimit so that the service's own size check
// (bridge/codec.h) sees requests up to that size. `impl` must outlive the
// server. (The fallback is part of the implementation's type, so there is
// nothing to confirm at run time.)
void RegisterNATSServiceServer(grpc::ServerBuilder& builder, bridge::server* impl);

// Registers the handler that answers every unregistered path with
// Unimplemented: "unknown service <svc>", or "unknown method <m> for
// service <svc>" for a path of a service this server serves. The returned
// handler belongs to that one server and must outlive it.
std::unique_ptr<grpc::CallbackGenericService> RegisterUnknownPathHandler(
    grpc::ServerBuilder& builder);

}  // namespace api
