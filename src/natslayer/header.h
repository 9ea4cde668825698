// NATS message headers on the way out: what may be written into a header
// block. libnats writes names and values as it gets them, so a name with a
// colon or CR LF, or a value with CR LF, would change the block; the rules
// here are applied to every outgoing header before libnats sees it.
#pragma once

#include <nats/nats.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace natslayer {

// One value per name, in the caller's order. The views must stay valid for
// the call they are handed to.
using Header = std::vector<std::pair<std::string_view, std::string_view>>;

// A header field name must be a non-empty RFC 7230 token.
bool IsHeaderToken(std::string_view name);

// CR and LF inside become blanks; blanks, tabs, CRs and LFs at both ends
// are removed.
std::string SanitizeHeaderValue(std::string_view value);

// Sets `header` on `msg` by the rules above: names that are not tokens are
// left out silently; a header whose names are all left out still gives the
// message an (empty) header block. Returns libnats's status.
natsStatus ApplyHeader(natsMsg* msg, const Header& header);

}  // namespace natslayer
