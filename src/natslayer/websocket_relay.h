// Carries libnats's connections to NATS servers that speak the protocol
// over WebSocket (ws://, wss://), which libnats cannot do itself.
//
// For each WebSocket server the relay listens on 127.0.0.1 (an ephemeral
// port) and hands libnats "nats://[userinfo@]127.0.0.1:<port>" instead. Each
// connection libnats opens there is relayed to a WebSocket connection to the
// real server (HTTP upgrade, masked binary frames, TLS for wss or when the
// list demands TLS, ping/pong and close frames), bytes copied both ways with
// one read in flight per direction, and both sides closed together. The
// credentials stay in the loopback URL, so libnats still sends them in
// CONNECT. The server's greeting passes through RelayedInfoLine(), so that
// libnats does not act on a TLS demand that the relay has already met.
// (Servers announced by a WebSocket server are WebSocket servers too;
// libnats is told to ignore them.)
//
// Dialling the real server takes at most kDialTimeout, the TLS and
// WebSocket handshakes at most kHandshakeTimeout; on failure the loopback
// connection is closed, which libnats sees as a failed connect.
//
// Thread-safety: all relaying runs on one thread of the relay's own. The
// public methods may be called from any thread.
//
// Lifetime: the relay must outlive the libnats connection that uses it;
// destroying it closes every relayed connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "natslayer/url_list.h"

namespace natslayer {

class WebSocketRelay {
 public:
  static constexpr std::chrono::milliseconds kDialTimeout{2000};
  static constexpr std::chrono::milliseconds kHandshakeTimeout{2000};

  // Opens one loopback listener per URL of `list` (every URL ws:// or
  // wss://) and starts the relay thread. On failure returns nullptr and
  // stores the error text in `*err`.
  static std::unique_ptr<WebSocketRelay> Start(const ServerList& list, std::string* err);

  WebSocketRelay(const WebSocketRelay&) = delete;
  WebSocketRelay& operator=(const WebSocketRelay&) = delete;
  ~WebSocketRelay();

  // The loopback URLs to give libnats, in the order of the list.
  const std::vector<std::string>& LoopbackURLs() const;

  // The real server's URL, without user information, for a URL that libnats
  // reports (one of LoopbackURLs(), with or without user information);
  // `url` itself, stripped, when it is not one of ours.
  std::string ServerURLFor(std::string_view url) const;

  // Why the last relayed connection that failed could not reach its server:
  // "" when none failed or when the last one was refused (which counts as
  // no error, as for servers dialled directly).
  std::string LastError() const;

  struct State;  // shared with the relay thread

 private:
  explicit WebSocketRelay(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The server's greeting line ("INFO {...}\r\n") as libnats gets it over
// the relay: without "tls_required" and "tls_available". Any other line,
// or one that is not a JSON object, is returned unchanged.
std::string RelayedInfoLine(std::string_view line);

}  // namespace natslayer
