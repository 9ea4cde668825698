/*
 * Turns a comma-separated server list into full URLs with scheme and port, and takes such URLs
 * apart again. ParseServerList fills in defaults and rejects lists that mix WebSocket with other
 * schemes. SplitURL breaks one of its URLs into scheme, user information, host, port and path.
 * StripUserInfo removes credentials from a URL for display.
 */
#include "natslayer/url_list.h"

namespace natslayer {
namespace {

constexpr std::string_view kSchemeSep = "://";

std::string_view Trim(std::string_view s) {
  // Matches the whitespace characters of the C locale without depending on the current locale.
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view SchemeOf(std::string_view url) {
  size_t p = url.find(kSchemeSep);
  return p == std::string_view::npos ? std::string_view() : url.substr(0, p);
}

bool IsWebSocketScheme(std::string_view scheme) { return scheme == "ws" || scheme == "wss"; }

// True when the authority (after "://", before any path) names a port.
bool HasPort(std::string_view url) {
  size_t start = url.find(kSchemeSep);
  start = start == std::string_view::npos ? 0 : start + kSchemeSep.size();
  std::string_view auth = url.substr(start);
  auth = auth.substr(0, auth.find('/'));
  // User information is skipped, so the ':' in "u:p@h" is not taken for a port.
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth.remove_prefix(at + 1);
  // A bracketed IPv6 host has a port only when ':' follows the closing bracket.
  if (!auth.empty() && auth.front() == '[') {  // [v6]:port
    size_t close = auth.find(']');
    return close != std::string_view::npos && close + 1 < auth.size() && auth[close + 1] == ':';
  }
  return auth.find(':') != std::string_view::npos;
}

}  // namespace

std::string ParseServerList(std::string_view value, ServerList* out) {
  std::vector<std::string_view> pieces;
  while (true) {
    size_t comma = value.find(',');
    std::string_view piece = Trim(value.substr(0, comma));
    // Only one trailing '/' is removed: "h//" keeps "h/".
    if (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    if (!piece.empty()) pieces.push_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  // An empty or all-blank value gives the single default URL.
  if (pieces.empty()) pieces.push_back(kDefaultNatsURL);

  const bool firstIsWebSocket = IsWebSocketScheme(SchemeOf(pieces.front()));
  ServerList list;
  bool sawWebSocket = false;
  bool sawOther = false;
  for (std::string_view piece : pieces) {
    std::string url;
    if (piece.find(kSchemeSep) == std::string_view::npos) {
      url = firstIsWebSocket ? "ws://" : "nats://";
    }
    url.append(piece);
    std::string_view scheme = SchemeOf(url);
    if (!HasPort(url)) {
      // The port goes after the authority, before any path.
      size_t authStart = url.find(kSchemeSep) + kSchemeSep.size();
      size_t slash = url.find('/', authStart);
      std::string port = scheme == "ws" ? ":80" : scheme == "wss" ? ":443" : ":4222";
      url.insert(slash == std::string::npos ? url.size() : slash, port);
    }
    if (IsWebSocketScheme(scheme)) {
      sawWebSocket = true;
    } else {
      sawOther = true;
    }
    if (scheme == "tls" || scheme == "wss") list.tlsRequired = true;
    list.urls.push_back(std::move(url));
  }
  // On this error `out` is left untouched.
  if (sawWebSocket && sawOther) {
    return "nats: mixing of websocket and non websocket URLs is not allowed";
  }
  list.websocket = sawWebSocket;
  *out = std::move(list);
  return std::string();
}

std::string StripUserInfo(std::string_view url) {
  size_t sep = url.find(kSchemeSep);
  size_t start = sep == std::string_view::npos ? 0 : sep + kSchemeSep.size();
  size_t end = url.find_first_of("/?#", start);
  std::string_view auth = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out.append(url.substr(start + at + 1));
  return out;
}

bool SplitURL(std::string_view url, URLParts* out) {
  URLParts parts;
  size_t sep = url.find(kSchemeSep);
  // Without "://" nothing is parsed, and `out` is unchanged, as on every false return.
  if (sep == std::string_view::npos) return false;
  parts.scheme = std::string(url.substr(0, sep));
  std::string_view rest = url.substr(sep + kSchemeSep.size());
  size_t slash = rest.find('/');
  std::string_view auth = rest.substr(0, slash);
  if (slash != std::string_view::npos) parts.path = std::string(rest.substr(slash));
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    parts.userInfo = std::string(auth.substr(0, at));
    auth.remove_prefix(at + 1);
  }
  size_t colon;
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    // A bracketed host must be followed by ":port"; "[::1]" alone fails.
    if (close == std::string_view::npos || close + 1 >= auth.size() || auth[close + 1] != ':') {
      return false;
    }
    parts.host = std::string(auth.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = auth.rfind(':');
    if (colon == std::string_view::npos) return false;
    parts.host = std::string(auth.substr(0, colon));
  }
  parts.port = std::string(auth.substr(colon + 1));
  if (parts.host.empty() || parts.port.empty()) return false;
  *out = std::move(parts);
  return true;
}

}  // namespace natslayer
