// The service's whole configuration: environment variables. NATS_URL and
// GRPC_ADDR have defaults; METRICS_ADDR and SHUTDOWN_GRACE are optional,
// and unset they change nothing.
#pragma once

#include <cstdint>
#include <string>

namespace host {

inline constexpr const char* kDefaultGrpcAddr = "localhost:50052";

// Value of `name`, or `fallback` when it is unset or empty. Used unchanged.
std::string EnvOr(const char* name, const char* fallback);

// Reads a SHUTDOWN_GRACE value: a duration as common::ParseDuration reads
// it ("25s", "1m30s", "500ms", or plain seconds), not negative. Returns ""
// and stores the nanoseconds in `*nanos`, or the reason.
std::string ParseShutdownGrace(const std::string& value, int64_t* nanos);

}  // namespace host
