#include "api/reflection.h"

namespace api {

void RegisterReflection(grpc::ServerBuilder& /*builder*/) {}

}  // namespace api
