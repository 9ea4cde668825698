#include "host/config.h"

#include <cstdlib>

namespace host {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v == nullptr || *v == '\0') ? std::string(fallback) : std::string(v);
}

}  // namespace host
