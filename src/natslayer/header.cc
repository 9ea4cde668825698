/*
 * Checks and cleans outgoing header names and values before libnats writes them. ApplyHeader
 * passes each name through IsHeaderToken and each value through SanitizeHeaderValue, then hands
 * the pair to natsMsgHeader_Set. It stops at the first status that is not NATS_OK.
 */
#include "natslayer/header.h"

namespace natslayer {

bool IsHeaderToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Bytes with the high bit set fall outside every range and reach the default case.
    const auto u = static_cast<unsigned char>(c);
    const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (alnum) continue;
    switch (c) {
      case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
      case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::string SanitizeHeaderValue(std::string_view value) {
  auto isEdge = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && isEdge(value.front())) value.remove_prefix(1);
  while (!value.empty() && isEdge(value.back())) value.remove_suffix(1);
  // Trimming runs before replacement, so "a\r\nb\n" becomes "a  b": the inner CR LF turns into two
  // blanks and the trailing LF is dropped.
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

natsStatus ApplyHeader(natsMsg* msg, const Header& header) {
  bool any = false;
  std::string name;
  for (const auto& [key, value] : header) {
    if (!IsHeaderToken(key)) continue;
    name.assign(key);  // libnats wants NUL-terminated strings
    natsStatus s = natsMsgHeader_Set(msg, name.c_str(), SanitizeHeaderValue(value).c_str());
    // Headers set before the failure stay on msg.
    if (s != NATS_OK) return s;
    any = true;
  }
  if (!any) {
    // Every name was left out: still send "NATS/1.0\r\n\r\n". libnats keeps
    // the (now empty) header map after a set and a delete.
    natsStatus s = natsMsgHeader_Set(msg, "X", "");
    if (s == NATS_OK) s = natsMsgHeader_Delete(msg, "X");
    return s;
  }
  return NATS_OK;
}

}  // namespace natslayer
