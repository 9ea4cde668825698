/*
 * Decodes a received header block into name/value views that point into the block. NextLine takes
 * one LF- or CRLF-ended line at a time. The version line is checked first, then field lines are
 * read up to the empty line. The first line's status is appended only after the whole block has
 * passed, and every failure clears out, so a failed decode leaves it empty.
 */
#include "natslayer/received_header.h"


namespace natslayer {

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
    // A line that starts with a colon has an empty name and is skipped rather than failing the
    // block.
    if (colon == 0) continue;
    std::string_view value = line.substr(colon + 1);
    // Only leading blanks and tabs are removed; trailing ones stay, apart from the CR that
    // NextLine already took off.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    out->emplace_back(line.substr(0, colon), value);
  }
  // For example, a first line "NATS/1.0 404 No Messages" gives Status "404" and Description "No
  // Messages".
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

}  // namespace natslayer
