// The service's whole configuration: two environment variables.
#pragma once

#include <string>

namespace host {

inline constexpr const char* kDefaultGrpcAddr = "localhost:50052";

// Value of `name`, or `fallback` when it is unset or empty. Used unchanged.
std::string EnvOr(const char* name, const char* fallback);

}  // namespace host
