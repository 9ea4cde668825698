// The service's whole configuration: two environment variables.
#pragma once

#include <string>

namespace host {

inline constexpr const char* kDefaultGrpcAddr = "localhost:50052";

struct Config {
  std::string natsURL;   // NATS_URL, or nats://127.0.0.1:4222 when unset or empty
  std::string grpcAddr;  // GRPC_ADDR, or localhost:50052 when unset or empty
};

// Value of `name`, or `fallback` when it is unset or empty. Used unchanged.
std::string EnvOr(const char* name, const char* fallback);

}  // namespace host
