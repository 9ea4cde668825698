#include "api/registration.h"

namespace api {

void RegisterNATSServiceServer(grpc::ServerBuilder& builder, bridge::NATSServiceServer* impl) {
  builder.RegisterService(impl);
}

}  // namespace api
