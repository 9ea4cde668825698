// Status text for a gRPC path that no registered service serves.
#pragma once

#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace api {

// "/svc/method" of a path outside the method tables -> Unimplemented with
// "unknown method <method> for service <svc>" when svc is one of the
// services the service registers (nats.NATSService, the two reflection
// services and health checking), else "unknown service <svc>".
grpc::Status UnknownPathStatus(std::string_view path);

}  // namespace api
