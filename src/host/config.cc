#include "host/config.h"

#include <charconv>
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

std::string ParseMaxOpenCalls(const std::string& value, uint64_t* max) {
  uint64_t n = 0;
  const char* end = value.data() + value.size();
  const auto [ptr, ec] = std::from_chars(value.data(), end, n);
  if (ec == std::errc::result_out_of_range) return "too large";
  if (ec != std::errc() || ptr != end) return "not a whole number (0 for no limit)";
  *max = n;
  return "";
}

}  // namespace host
