/*
 * Builds and extends the list of servers a connection can use. MakeServer parses each entry once
 * into its URL parts, a display URL without user information, and a connect endpoint. Init
 * replaces the list with the configured URLs and shuffles it. AddAnnounced appends
 * cluster-announced addresses with the pool's scheme and the announcing server's TLS name and
 * path.
 */
#include "natslayer/server_pool.h"

#include <algorithm>
#include <charconv>

namespace natslayer {
namespace {

bool ValidPort(const std::string& port) {
  unsigned value = 0;
  // An empty port, a sign, trailing bytes or a value above 65535 all fail.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value <= 65535;
}

bool MakeServer(std::string url, bool implicit, PoolServer* out) {
  PoolServer s;
  if (!SplitURL(url, &s.parts) || !ValidPort(s.parts.port)) return false;
  // The display URL is taken before url is moved into the entry.
  s.displayUrl = StripUserInfo(url);
  s.url = std::move(url);
  s.implicit = implicit;
  s.endpoint.host = s.parts.host;
  s.endpoint.port = s.parts.port;
  s.endpoint.tlsName = s.parts.host;
  *out = std::move(s);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two more bytes, so "%4" at the end, or "%zz", is copied as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string ServerPool::Init(const ServerList& list, std::mt19937& rng) {
  websocket_ = list.websocket;
  tls_ = list.tlsRequired;
  servers_.clear();
  for (const std::string& url : list.urls) {
    PoolServer s;
    if (!MakeServer(url, false, &s)) return "nats: invalid url " + StripUserInfo(url);
    servers_.push_back(std::move(s));
  }
  std::shuffle(servers_.begin(), servers_.end(), rng);
  return std::string();
}

void ServerPool::AddAnnounced(const std::vector<std::string>& hostPorts, const PoolServer& from) {
  const std::string scheme = websocket_ ? (tls_ ? "wss" : "ws") : (tls_ ? "tls" : "nats");
  // `from` may be one of servers_, which the additions move.
  const std::string tlsName = from.endpoint.tlsName;
  const std::string path = from.parts.path;
  for (const std::string& hp : hostPorts) {
    // Entries containing a slash, an at sign or whitespace are skipped, so an announcement cannot
    // add a path or user information to the URL built from it.
    if (hp.empty() || hp.find_first_of("/@ \t\r\n") != std::string::npos) continue;
    PoolServer s;
    if (!MakeServer(scheme + "://" + hp, true, &s)) continue;
    const bool known = std::any_of(servers_.begin(), servers_.end(), [&](const PoolServer& o) {
      return o.parts.host == s.parts.host && o.parts.port == s.parts.port;
    });
    if (known) continue;
    // A cluster announces addresses; a certificate names the host the
    // operator configured.
    s.endpoint.tlsName = tlsName;
    s.parts.path = path;
    servers_.push_back(std::move(s));
  }
}

ServerPool::Clock::time_point ServerPool::When(size_t i, Clock::duration wait) const {
  const Clock::time_point last = servers_[i].lastAttempt;
  // A server that was never tried gets the epoch, a time already past, so it can be tried at once.
  if (last == Clock::time_point{}) return Clock::time_point{};
  return last + wait;
}

std::string ServerPool::UserInfoFor(const PoolServer& s) const {
  if (!s.parts.userInfo.empty()) return s.parts.userInfo;
  for (const PoolServer& o : servers_) {
    if (!o.implicit && !o.parts.userInfo.empty()) return o.parts.userInfo;
  }
  return std::string();
}

}  // namespace natslayer
