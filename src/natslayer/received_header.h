// NATS message headers on the way in: the fields of a received message's
// header block, decoded by the same rules as the other NATS clients the
// service's users know:
//  - the block's first line must begin with "NATS/1.0"; every further line
//    up to the empty line that ends the block must hold a colon;
//  - a field's name is everything before the first colon, exactly (case
//    kept, nothing trimmed); lines with an empty name are skipped;
//  - its value is the rest of the line without the blanks and tabs that
//    follow the colon;
//  - several lines of one name give several fields, in block order;
//  - a status after "NATS/1.0" on the first line (blanks around it trimmed)
//    adds "Status" with its first three bytes and, when more follows,
//    "Description" with the rest, trimmed. Both come after the block's own
//    lines, so a block's own "Status" line stays the first value of that
//    name. A status of one or two bytes becomes "Status" as it is; a first
//    line with only blanks after "NATS/1.0" adds nothing.
//
// Pure functions; safe to call from any thread. The views point into the
// message (or block) given and are valid as long as it is.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace natslayer {

// Decoded fields in block order (the block's own lines, then Status and
// Description).
using ReceivedHeader = std::vector<std::pair<std::string_view, std::string_view>>;

enum class HeaderDecode {
  kNone,         // the message has no header block
  kDecoded,      // `*out` holds the fields (possibly none)
  kUndecodable,  // the block breaks the rules above; `*out` is left empty
};

// Decodes `block` (non-empty) into `*out`, which is cleared first.
HeaderDecode DecodeHeaderBlock(std::string_view block, ReceivedHeader* out);

}  // namespace natslayer
