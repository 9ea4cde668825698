// The one NATS connection of the process, over libnats.
//
// Connect() makes the first connection with the service's fixed settings
// (unlimited reconnects every 2 s plus jitter, 2 s connect timeout, random
// server order, pings every 2 min with 2 outstanding allowed, 8 MiB
// reconnect buffer, echo on) and never retries a failed first connect.
//
// Thread-safety: every method may be called from any thread at any time
// (libnats serialises on its own connection lock). Handlers given to
// Connect() run on libnats's single event thread, one at a time, in event
// order; they must not block for long.
//
// Lifetime: the Connection must outlive every subscription made on it. The
// process ends without destroying it (the drain at shutdown runs on
// libnats's threads while the process exits), so the destructor only
// matters for tests.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "natslayer/header.h"
#include "natslayer/websocket_relay.h"

namespace natslayer {

struct ConnectionHandlers {
  // The connection was lost (`err` is the cause) or closed for good
  // (`err` is "<nil>").
  std::function<void(const std::string& err)> disconnected;
  // The connection is back; `url` has no user information ("" if lost again).
  std::function<void(const std::string& url)> reconnected;
};

// Settings that tests may change; the service always uses the defaults.
struct ConnectTuning {
  int64_t pingIntervalMs = 2 * 60 * 1000;
  int maxPingsOut = 2;
};

class Connection {
 public:
  // Connects to the servers of `natsURL` (NATS_URL syntax). On failure
  // returns nullptr and stores the error text in `*err`.
  static std::unique_ptr<Connection> Connect(std::string_view natsURL, ConnectionHandlers handlers,
                                             std::string* err, ConnectTuning tuning = {});

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The libnats handle, for the rest of the NATS layer.
  natsConnection* raw() const { return nc_; }

  // URL of the server connected to, without user information; "" while
  // not connected.
  std::string ConnectedUrl() const;

  // The client id the server gave this connection (0 if unknown).
  uint64_t ClientId() const;

  // Core publish. `reply` empty means none; `header` null means no header
  // block. Returns "" on success, else the error text. Subject and reply are
  // checked here first, so nothing a caller passes can alter the protocol
  // line. The payload is copied once, into libnats's outbound buffer.
  std::string Publish(const std::string& subject, const std::string& reply, const Header* header,
                      std::string_view data);

  // Starts the orderly close: a drain (30 s bound) when connected, an
  // immediate close when reconnecting, nothing when already closed.
  // Returns at once.
  void Drain();

  // Observers of the connection entering the reconnecting state (lost and
  // not closed for good). They run on libnats's event thread, before the
  // `disconnected` handler, and must not block. RemoveObserver() does not
  // wait for a call in progress, so an observer must guard whatever it
  // touches (e.g. through a weak_ptr). Ids are never 0.
  using ObserverId = uint64_t;
  ObserverId AddReconnectingObserver(std::function<void()> fn);
  void RemoveObserver(ObserverId id);

 private:
  Connection() = default;

  static void OnDisconnected(natsConnection* nc, void* closure);
  static void OnReconnected(natsConnection* nc, void* closure);
  static void OnClosed(natsConnection* nc, void* closure);
  static void OnAsyncError(natsConnection* nc, natsSubscription* sub, natsStatus err,
                           void* closure);
  // Runs the reconnecting observers unless `nc` is closed for good.
  void NotifyReconnecting(natsConnection* nc);

  // libnats does not say why a connection was lost, so liveness is tracked
  // here: a monitor thread sends its own PING once per ping interval and
  // notes when the PONG came back. A loss long after the last PONG is a
  // stale connection; any other loss of an open socket reads as "EOF".
  void MonitorLiveness();
  std::string LossCause() const;

  // Carries the connection to WebSocket servers; null for nats:// and
  // tls:// lists. As a member it goes after the destructor's body has
  // destroyed the libnats connection that uses it.
  std::unique_ptr<WebSocketRelay> relay_;
  natsConnection* nc_ = nullptr;        // owned; set once by Connect()
  int64_t pingIntervalMs_ = 0;          // immutable after Connect()
  std::atomic<int64_t> lastPongMs_{0};  // steady-clock ms of the last answered PING
  std::mutex monitorMu_;
  std::condition_variable monitorCv_;
  bool monitorStop_ = false;    // guarded by monitorMu_
  bool closedHandled_ = false;  // the closed handler has run; guarded by monitorMu_
  std::thread monitor_;
  ConnectionHandlers handlers_;  // immutable after Connect()

  std::mutex observersMu_;
  std::map<ObserverId, std::function<void()>> reconnectingObservers_;  // guarded by observersMu_
  ObserverId nextObserverId_ = 1;                                      // guarded by observersMu_
};

}  // namespace natslayer
