#include "host/config.h"

#include <cstdlib>

#include "common/duration.h"

namespace host {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v == nullptr || *v == '\0') ? std::string(fallback) : std::string(v);
}

std::string ParseShutdownGrace(const std::string& value, int64_t* nanos) {
  int64_t n = 0;
  std::string err = common::ParseDuration(value, &n);
  if (err.empty() && n < 0) err = "must not be negative";
  if (err.empty()) *nanos = n;
  return err;
}

}  // namespace host
