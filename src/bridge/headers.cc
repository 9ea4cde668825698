#include "bridge/headers.h"

namespace bridge {

std::optional<natslayer::Header> toNATSHeader(const HeaderMap& headers) {
  if (headers.empty()) return std::nullopt;
  natslayer::Header out;
  out.reserve(headers.size());
  for (const auto& [key, value] : headers) out.emplace_back(key, value);
  return out;
}

void fromNATSHeader(const natslayer::ReceivedHeader& fields, HeaderMap* out) {
  out->clear();
  // try_emplace keeps the value already stored, so the first one wins.
  for (const auto& [name, value] : fields) out->try_emplace(std::string(name), value);
}

}  // namespace bridge
