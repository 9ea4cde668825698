/*
 * Registers the bridge service after raising the builder's receive limit to the framework's bound.
 */
#include "api/registration.h"

#include "bridge/codec.h"

namespace api {

void RegisterNATSServiceServer(grpc::ServerBuilder& builder, bridge::server* impl) {
  builder.SetMaxReceiveMessageSize(bridge::kFrameworkReceiveLimit);
  builder.RegisterService(impl);
}

}  // namespace api
