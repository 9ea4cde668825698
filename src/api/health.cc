#include "api/health.h"

#include <grpcpp/health_check_service_interface.h>

#include "proto/grpc/health/v1/health.pb.h"

namespace api {

void EnableHealthChecking() {
  // gRPC serves the protocol with its own message code, which the
  // descriptor pool never sees. Using our compiled copy here links it into
  // the program, and with it the file reflection answers for.
  (void)grpc::health::v1::HealthCheckResponse::descriptor();
  grpc::EnableDefaultHealthCheckService(true);
}

}  // namespace api
