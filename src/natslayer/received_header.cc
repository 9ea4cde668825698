#include "natslayer/received_header.h"

#include <cstring>

namespace natslayer {

// A received message is one allocation in libnats 3.4: the subject and the
// reply, each NUL-terminated, then the header block and a NUL, then the
// payload. Another release may lay it out differently; it must be checked
// again before the version here is raised.
static_assert(NATS_VERSION_MAJOR == 3 && NATS_VERSION_MINOR == 4,
              "RawHeaderBlock() relies on libnats 3.4's message layout");

namespace {

constexpr std::string_view kVersionLine = "NATS/1.0";
constexpr size_t kStatusLen = 3;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Takes the next line off `rest`, without its LF or CR LF. False when
// `rest` holds no complete line.
bool NextLine(std::string_view* rest, std::string_view* line) {
  const size_t lf = rest->find('\n');
  if (lf == std::string_view::npos) return false;
  *line = rest->substr(0, lf);
  if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
  rest->remove_prefix(lf + 1);
  return true;
}

}  // namespace

std::string_view RawHeaderBlock(const natsMsg* msg) {
  const char* subject = natsMsg_GetSubject(msg);
  const char* reply = natsMsg_GetReply(msg);
  const char* data = natsMsg_GetData(msg);
  if (subject == nullptr || data == nullptr) return {};
  const char* after = (reply != nullptr && *reply != '\0') ? reply + std::strlen(reply) + 1
                                                           : subject + std::strlen(subject) + 1;
  // No block: the payload follows the subject or reply directly.
  if (data <= after || data[-1] != '\0') return {};
  return std::string_view(after, static_cast<size_t>(data - after - 1));
}

HeaderDecode DecodeHeaderBlock(std::string_view block, ReceivedHeader* out) {
  out->clear();
  std::string_view rest = block;
  std::string_view first;
  if (!NextLine(&rest, &first) || first.substr(0, kVersionLine.size()) != kVersionLine) {
    return HeaderDecode::kUndecodable;
  }
  while (true) {
    std::string_view line;
    if (!NextLine(&rest, &line)) {  // the block lacks its closing empty line
      out->clear();
      return HeaderDecode::kUndecodable;
    }
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      out->clear();
      return HeaderDecode::kUndecodable;
    }
    if (colon == 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    out->emplace_back(line.substr(0, colon), value);
  }
  const std::string_view status = TrimSpace(first.substr(kVersionLine.size()));
  if (!status.empty()) {
    out->emplace_back("Status", status.substr(0, kStatusLen));
    if (status.size() > kStatusLen) {
      const std::string_view description = TrimSpace(status.substr(kStatusLen));
      if (!description.empty()) out->emplace_back("Description", description);
    }
  }
  return HeaderDecode::kDecoded;
}

HeaderDecode DecodeReceivedHeader(const natsMsg* msg, ReceivedHeader* out) {
  out->clear();
  const std::string_view block = RawHeaderBlock(msg);
  if (block.empty()) return HeaderDecode::kNone;
  return DecodeHeaderBlock(block, out);
}

}  // namespace natslayer
