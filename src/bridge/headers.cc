#include "bridge/headers.h"

namespace bridge {

std::optional<natslayer::Header> toNATSHeader(const HeaderMap& headers) {
  if (headers.empty()) return std::nullopt;
  natslayer::Header out;
  out.reserve(headers.size());
  for (const auto& [key, value] : headers) out.emplace_back(key, value);
  return out;
}

}  // namespace bridge
