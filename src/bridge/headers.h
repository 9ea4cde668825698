// The two header mappings between the API's string maps and NATS headers.
#pragma once

#include <google/protobuf/map.h>

#include <optional>
#include <string>

#include "natslayer/protocol.h"
#include "natslayer/received_header.h"

namespace bridge {

using HeaderMap = google::protobuf::Map<std::string, std::string>;

// Request map to NATS header: nullopt (no header block) for an empty map,
// else one value per name, keys exactly as given. The result refers to the
// map's strings and must not outlive it.
std::optional<natslayer::Header> toNATSHeader(const HeaderMap& headers);

// Received NATS header to a Message map: `*out` is cleared, then gets each
// name of `fields` with its first value. Names stay exactly as received, so
// names that differ only in case are separate entries. A message without
// headers (no fields) gives an empty map.
void fromNATSHeader(const natslayer::ReceivedHeader& fields, HeaderMap* out);

}  // namespace bridge
