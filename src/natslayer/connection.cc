#include "natslayer/connection.h"

#include <chrono>
#include <vector>

#include "common/log.h"
#include "common/quote.h"
#include "natslayer/errors.h"
#include "natslayer/handles.h"
#include "natslayer/subject.h"
#include "natslayer/url_list.h"

namespace natslayer {
namespace {

constexpr int64_t kReconnectWaitMs = 2000;
constexpr int64_t kReconnectJitterMs = 100;
constexpr int64_t kReconnectJitterTlsMs = 1000;
constexpr int64_t kConnectTimeoutMs = 2000;
constexpr int kReconnectBufSize = 8 * 1024 * 1024;
constexpr int64_t kDrainTimeoutMs = 30000;
// libnats delivers messages of all subscriptions from a small shared pool
// instead of a thread per subscription; each subscription stays on one
// worker, so its messages keep their order.
constexpr int kDeliveryPoolSize = 2;

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string_view ErrorTextOf(natsStatus s) {
  switch (s) {
    case NATS_STALE_CONNECTION:
      return errtext::kStaleConnection;
    default:
      return {};
  }
}

}  // namespace

std::unique_ptr<Connection> Connection::Connect(std::string_view natsURL,
                                                ConnectionHandlers handlers, std::string* err,
                                                ConnectTuning tuning) {
  ServerList list;
  if (std::string e = ParseServerList(natsURL, &list); !e.empty()) {
    *err = std::move(e);
    return nullptr;
  }
  if (natsStatus s = nats_Open(-1); s != NATS_OK) {
    *err = OperationErrorText(s);
    return nullptr;
  }
  nats_SetMessageDeliveryPoolSize(kDeliveryPoolSize);

  natsOptions* rawOpts = nullptr;
  if (natsStatus s = natsOptions_Create(&rawOpts); s != NATS_OK) {
    *err = OperationErrorText(s);
    return nullptr;
  }
  OptionsPtr opts(rawOpts);

  std::unique_ptr<Connection> conn(new Connection());
  conn->handlers_ = std::move(handlers);

  // libnats speaks no WebSocket: it dials the relay's loopback listeners
  // as plain servers, and the relay gets the first 2 s to reach the real
  // server and the next 2 s for the TLS and WebSocket handshakes.
  int64_t timeoutMs = kConnectTimeoutMs;
  if (list.websocket) {
    conn->relay_ = WebSocketRelay::Start(list, err);
    if (conn->relay_ == nullptr) return nullptr;
    timeoutMs = kConnectTimeoutMs + WebSocketRelay::kHandshakeTimeout.count();
  }
  const std::vector<std::string>& urls =
      conn->relay_ != nullptr ? conn->relay_->LoopbackURLs() : list.urls;
  std::vector<const char*> servers;
  servers.reserve(urls.size());
  for (const std::string& u : urls) servers.push_back(u.c_str());

  natsStatus s =
      natsOptions_SetServers(opts.get(), servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts.get(), -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts.get(), kReconnectWaitMs);
  if (s == NATS_OK) {
    // Over the relay libnats does not know that TLS is in use.
    const bool relayedTls = conn->relay_ != nullptr && list.tlsRequired;
    s = natsOptions_SetReconnectJitter(
        opts.get(), relayedTls ? kReconnectJitterTlsMs : kReconnectJitterMs, kReconnectJitterTlsMs);
  }
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts.get(), timeoutMs);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts.get(), tuning.pingIntervalMs);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts.get(), tuning.maxPingsOut);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(opts.get(), kReconnectBufSize);
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts.get(), true);
  if (conn->relay_ != nullptr) {
    // Servers announced by a WebSocket server are WebSocket servers too,
    // which libnats cannot dial; TLS, if any, is the relay's.
    if (s == NATS_OK) s = natsOptions_SetIgnoreDiscoveredServers(opts.get(), true);
  } else if (s == NATS_OK && list.tlsRequired) {
    s = natsOptions_SetSecure(opts.get(), true);
  }
  if (s == NATS_OK)
    s = natsOptions_SetDisconnectedCB(opts.get(), &Connection::OnDisconnected, conn.get());
  if (s == NATS_OK)
    s = natsOptions_SetReconnectedCB(opts.get(), &Connection::OnReconnected, conn.get());
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts.get(), &Connection::OnClosed, conn.get());
  if (s == NATS_OK)
    s = natsOptions_SetErrorHandler(opts.get(), &Connection::OnAsyncError, conn.get());
  if (s != NATS_OK) {
    *err = OperationErrorText(s);
    return nullptr;
  }

  conn->pingIntervalMs_ = tuning.pingIntervalMs;
  conn->lastPongMs_ = SteadyNowMs();
  s = natsConnection_Connect(&conn->nc_, opts.get());
  if (s != NATS_OK) {
    *err = ConnectErrorText(s);
    // A relayed server that could not be reached shows libnats only a
    // closed socket; the relay knows why.
    if (conn->relay_ != nullptr && (s == NATS_CONNECTION_CLOSED || s == NATS_NO_SERVER)) {
      std::string why = conn->relay_->LastError();
      *err = why.empty() ? std::string(errtext::kNoServers) : std::move(why);
    }
    conn->nc_ = nullptr;
    return nullptr;
  }
  conn->monitor_ = std::thread([c = conn.get()] { c->MonitorLiveness(); });
  return conn;
}

Connection::~Connection() {
  {
    std::lock_guard<std::mutex> lock(monitorMu_);
    monitorStop_ = true;
  }
  monitorCv_.notify_all();
  if (monitor_.joinable()) monitor_.join();
  if (nc_ == nullptr) return;
  // libnats runs the event handlers on its own thread after the events;
  // the closed handler is the last one, so wait for it before the handlers'
  // object goes away (bounded, in case libnats never gets to it).
  natsConnection_Close(nc_);
  {
    std::unique_lock<std::mutex> lock(monitorMu_);
    monitorCv_.wait_for(lock, std::chrono::seconds(5), [this] { return closedHandled_; });
  }
  natsConnection_Destroy(nc_);
}

std::string Connection::ConnectedUrl() const {
  char buf[1024];
  if (natsConnection_GetConnectedUrl(nc_, buf, sizeof buf) != NATS_OK || buf[0] == '\0') {
    return std::string();
  }
  return relay_ != nullptr ? relay_->ServerURLFor(buf) : StripUserInfo(buf);
}

uint64_t Connection::ClientId() const {
  uint64_t cid = 0;
  if (natsConnection_GetClientID(nc_, &cid) != NATS_OK) return 0;
  return cid;
}

std::string Connection::Publish(const std::string& subject, const std::string& reply,
                                const Header* header, std::string_view data) {
  if (!IsValidPublishSubject(subject) || !IsValidReplySubject(reply)) {
    return std::string(errtext::kInvalidSubject);
  }
  const char* replyArg = reply.empty() ? nullptr : reply.c_str();
  // libnats refuses a non-null pointer with length 0.
  const void* dataArg = data.empty() ? nullptr : data.data();
  natsStatus s;
  if (header == nullptr) {
    // No header: straight from the request's buffer into the outbound buffer.
    const int len = static_cast<int>(data.size());
    s = replyArg == nullptr
            ? natsConnection_Publish(nc_, subject.c_str(), dataArg, len)
            : natsConnection_PublishRequest(nc_, subject.c_str(), replyArg, dataArg, len);
  } else {
    if (natsConnection_HasHeaderSupport(nc_) == NATS_NO_SERVER_SUPPORT) {
      return std::string(errtext::kHeadersNotSupported);
    }
    natsMsg* raw = nullptr;
    s = natsMsg_Create(&raw, subject.c_str(), replyArg, static_cast<const char*>(dataArg),
                       static_cast<int>(data.size()));
    MsgPtr msg(raw);
    if (s == NATS_OK) s = ApplyHeader(msg.get(), *header);
    if (s == NATS_OK) s = natsConnection_PublishMsg(nc_, msg.get());
  }
  if (s == NATS_OK) return std::string();
  return OperationErrorText(s);
}

Connection::ObserverId Connection::AddReconnectingObserver(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(observersMu_);
  const ObserverId id = nextObserverId_++;
  reconnectingObservers_.emplace(id, std::move(fn));
  return id;
}

void Connection::RemoveObserver(ObserverId id) {
  std::function<void()> gone;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(observersMu_);
  auto it = reconnectingObservers_.find(id);
  if (it == reconnectingObservers_.end()) return;
  gone = std::move(it->second);
  reconnectingObservers_.erase(it);
}

void Connection::NotifyReconnecting(natsConnection* nc) {
  if (natsConnection_IsClosed(nc)) return;
  // Called without the lock, so that an observer may add or remove
  // observers, and a removal never waits for libnats's event thread.
  std::vector<std::function<void()>> observers;
  {
    std::lock_guard<std::mutex> lock(observersMu_);
    observers.reserve(reconnectingObservers_.size());
    for (const auto& [id, fn] : reconnectingObservers_) observers.push_back(fn);
  }
  for (const auto& fn : observers) fn();
}

void Connection::Drain() {
  switch (natsConnection_Status(nc_)) {
    case NATS_CONN_STATUS_CONNECTED:
      natsConnection_DrainTimeout(nc_, kDrainTimeoutMs);
      break;
    case NATS_CONN_STATUS_CLOSED:
      break;
    default:
      natsConnection_Close(nc_);
  }
}

void Connection::OnDisconnected(natsConnection* nc, void* closure) {
  static_cast<Connection*>(closure)->NotifyReconnecting(nc);
  auto* self = static_cast<Connection*>(closure);
  const std::string err = natsConnection_IsClosed(nc) ? std::string("<nil>") : self->LossCause();
  if (self->handlers_.disconnected) self->handlers_.disconnected(err);
}

std::string Connection::LossCause() const {
  const char* text = nullptr;
  natsStatus s = natsConnection_GetLastError(nc_, &text);
  if (std::string_view known = ErrorTextOf(s); !known.empty()) return std::string(known);
  if (text != nullptr && *text != '\0') return std::string(StripLocation(text));
  // libnats declares a connection stale once a PING is due with two still
  // unanswered, i.e. about three intervals after the last PONG. A loss more
  // than two intervals after our own last PONG can only be that.
  if (SteadyNowMs() - lastPongMs_.load() > 2 * pingIntervalMs_) {
    return std::string(errtext::kStaleConnection);
  }
  return "EOF";
}

void Connection::MonitorLiveness() {
  std::unique_lock<std::mutex> lock(monitorMu_);
  while (!monitorCv_.wait_for(lock, std::chrono::milliseconds(pingIntervalMs_),
                              [this] { return monitorStop_; })) {
    lock.unlock();
    const natsConnStatus st = natsConnection_Status(nc_);
    if (st == NATS_CONN_STATUS_CLOSED) return;
    if (st == NATS_CONN_STATUS_CONNECTED &&
        natsConnection_FlushTimeout(nc_, pingIntervalMs_) == NATS_OK) {
      lastPongMs_ = SteadyNowMs();
    }
    lock.lock();
  }
}

void Connection::OnReconnected(natsConnection* /*nc*/, void* closure) {
  auto* self = static_cast<Connection*>(closure);
  self->lastPongMs_ = SteadyNowMs();
  if (self->handlers_.reconnected) self->handlers_.reconnected(self->ConnectedUrl());
}

void Connection::OnClosed(natsConnection* /*nc*/, void* closure) {
  auto* self = static_cast<Connection*>(closure);
  std::lock_guard<std::mutex> lock(self->monitorMu_);
  self->closedHandled_ = true;
  self->monitorCv_.notify_all();
}

void Connection::OnAsyncError(natsConnection* nc, natsSubscription* sub, natsStatus err,
                              void* /*closure*/) {
  std::string text;
  if (err == NATS_NOT_PERMITTED) {
    const char* last = nullptr;
    natsConnection_GetLastError(nc, &last);
    text = "nats: permissions violation";
    std::string_view detail = StripLocation(last ? last : "");
    if (!detail.empty()) text += ": " + std::string(detail);
  } else {
    text = OperationErrorText(err);
  }
  uint64_t cid = 0;
  natsConnection_GetClientID(nc, &cid);
  if (sub != nullptr) {
    const char* subj = natsSubscription_GetSubject(sub);
    common::WriteRawLine(common::Sprintf("%s on connection [%llu] for subscription on %s",
                                         text.c_str(), static_cast<unsigned long long>(cid),
                                         common::Quote(subj ? subj : "").c_str()));
  } else {
    common::WriteRawLine(common::Sprintf("%s on connection [%llu]", text.c_str(),
                                         static_cast<unsigned long long>(cid)));
  }
}

}  // namespace natslayer
