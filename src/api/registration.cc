#include "api/registration.h"

#include "api/decoding_service.h"

namespace api {

std::unique_ptr<grpc::Service> RegisterNATSServiceServer(grpc::ServerBuilder& builder,
                                                         bridge::NATSServiceServer* impl) {
  auto service = std::make_unique<DecodingNATSService>(*impl);
  builder.RegisterService(service.get());
  return service;
}

}  // namespace api
