#include "host/config.h"

#include <google/protobuf/util/json_util.h>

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

std::string ParseJetStreamDefault(const std::string& value, nats::JetStreamOptions* opts) {
  nats::JetStreamOptions parsed;
  // Unknown fields are refused: a misspelt option must not pass unseen.
  const auto st = google::protobuf::util::JsonStringToMessage(value, &parsed);
  if (!st.ok()) {
    // Its first line: the parser goes on with the input and a caret below.
    const std::string why(st.message());
    return why.substr(0, why.find('\n'));
  }
  *opts = parsed;
  return "";
}

}  // namespace host
