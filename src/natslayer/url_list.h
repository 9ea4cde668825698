// The NATS server list as NATS_URL gives it, and the one function that
// makes a URL fit for the log (user information removed).
//
// Pure functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace natslayer {

inline constexpr std::string_view kDefaultNatsURL = "nats://127.0.0.1:4222";

struct ServerList {
  std::vector<std::string> urls;  // each with scheme and port, in the order given
  bool websocket = false;         // every URL is ws:// or wss://
  bool tlsRequired = false;       // some URL is tls:// or wss://: TLS from every server
};

// Splits `value` at ',', trims each piece, drops one trailing '/', drops
// empty pieces, adds the default scheme ("nats", or "ws" when the first
// piece is a WebSocket URL) and the default port (4222; ws 80; wss 443).
// Returns the error text when the list cannot be used (WebSocket mixed
// with other schemes), else an empty string and fills `out`.
std::string ParseServerList(std::string_view value, ServerList* out);

// `url` without its user information ("nats://u:p@h:1" -> "nats://h:1").
std::string StripUserInfo(std::string_view url);

// The pieces of one URL of a parsed server list (scheme and port present).
struct URLParts {
  std::string scheme;    // "nats", "tls", "ws", "wss", ...
  std::string userInfo;  // before '@', without it; "" when none
  std::string host;      // IPv6 literals without their brackets
  std::string port;
  std::string path;  // from the first '/' on; "" when none
};

// Splits a URL of ParseServerList()'s output. Returns false when it has no
// host or no port.
bool SplitURL(std::string_view url, URLParts* out);

}  // namespace natslayer
