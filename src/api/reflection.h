// gRPC server reflection, served as both grpc.reflection.v1.ServerReflection
// and grpc.reflection.v1alpha.ServerReflection from the descriptors
// compiled into the process.
#pragma once

#include <grpcpp/server_builder.h>

namespace api {

// Registers both reflection services on `builder`. Call once per server,
// before it starts.
void RegisterReflection(grpc::ServerBuilder& builder);

}  // namespace api
