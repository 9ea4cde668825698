// The servers a connection may use: those of NATS_URL, shuffled, and those
// that the NATS cluster announces while connected. It decides which server
// comes next and how long to wait before trying it.
//
// Reconnect order: round robin, starting after the server just lost (so the
// lost server comes last). A server is tried at most once per reconnect
// wait (2 s plus jitter): the first pass through servers not tried for that
// long runs without pause, and a pass that has tried them all waits. With
// a single server, every attempt waits.
//
// Not thread-safe: it belongs to the connection's I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "natslayer/transport.h"
#include "natslayer/url_list.h"

namespace natslayer {

struct PoolServer {
  std::string url;         // as given or announced, with scheme and port; may hold user info
  std::string displayUrl;  // without user information, for the log
  URLParts parts;
  Endpoint endpoint;
  bool implicit = false;  // announced by the cluster, not given in NATS_URL
  std::chrono::steady_clock::time_point lastAttempt{};  // epoch: never tried
};

class ServerPool {
 public:
  using Clock = std::chrono::steady_clock;

  // `list` must come from ParseServerList(). Returns "" or the error text
  // for a URL that cannot be used (no host, a bad port).
  std::string Init(const ServerList& list, std::mt19937& rng);

  size_t size() const { return servers_.size(); }
  PoolServer& at(size_t i) { return servers_[i]; }

  // Adds the servers of an INFO's connect_urls ("host:port" each) that are
  // not in the pool yet, with the scheme of the list. Announced addresses
  // keep `from`'s host name for TLS checks and its WebSocket path. `from`
  // may be a server of this pool.
  void AddAnnounced(const std::vector<std::string>& hostPorts, const PoolServer& from);

  // The server to try after `current` (an index), and when to try it.
  // `wait` is the pause between two attempts on one server.
  size_t Next(size_t current) const { return (current + 1) % servers_.size(); }
  Clock::time_point When(size_t i, Clock::duration wait) const;

  // The credentials to use with `s`: its own, else those of the first
  // configured URL that has any.
  std::string UserInfoFor(const PoolServer& s) const;

 private:
  std::vector<PoolServer> servers_;
  bool websocket_ = false;
  bool tls_ = false;
};

// Percent-decodes URL user information ("a%40b" -> "a@b"); bytes of a bad
// escape are kept as they are.
std::string PercentDecode(std::string_view s);

}  // namespace natslayer
