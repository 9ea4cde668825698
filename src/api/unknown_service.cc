/*
 * Answers with UNIMPLEMENTED each call whose path no registered service serves. The generic
 * service makes one reactor per such call, which takes its status from UnknownPathStatus, finishes
 * in its constructor and deletes itself once gRPC reports it done.
 */
#include "api/unknown_service.h"

#include <grpcpp/generic/async_generic_service.h>

#include "api/registration.h"

namespace api {

grpc::Status UnknownPathStatus(std::string_view path) {
  // A leading slash is optional: "svc/m" splits the same as "/svc/m".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t slash = path.find('/');
  // "/svc" has no second slash after stripping, so it is malformed.
  if (slash == std::string_view::npos) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        "malformed method name: " + std::string(path));
  }
  std::string service(path.substr(0, slash));
  std::string method(path.substr(slash + 1));
  // For "/nats.NATSService/Foo" this gives "unknown method Foo for service nats.NATSService"; for
  // "/a.B/c", "unknown service a.B".
  if (service == nats::NATSService::service_full_name() ||
      service == "grpc.reflection.v1.ServerReflection" ||
      service == "grpc.reflection.v1alpha.ServerReflection" ||
      service == "grpc.health.v1.Health") {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        "unknown method " + method + " for service " + service);
  }
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown service " + service);
}

namespace {

// Answers at once; the request body is never read.
class UnknownPathReactor final : public grpc::ServerGenericBidiReactor {
 public:
  // Finishing in the constructor means no read is ever started.
  explicit UnknownPathReactor(const grpc::Status& status) { Finish(status); }
  void OnDone() override { delete this; }
};

class UnknownPathService final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new UnknownPathReactor(UnknownPathStatus(ctx->method()));
  }
};

}  // namespace

std::unique_ptr<grpc::CallbackGenericService> RegisterUnknownPathHandler(
    grpc::ServerBuilder& builder) {
  // gRPC binds a generic service to one server, so each server gets its own.
  auto service = std::make_unique<UnknownPathService>();
  builder.RegisterCallbackGenericService(service.get());
  return service;
}

}  // namespace api
