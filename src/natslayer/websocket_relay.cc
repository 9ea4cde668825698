#include "natslayer/websocket_relay.h"

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "natslayer/errors.h"

namespace natslayer {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Bytes read per step in each direction; also the most a direction holds.
constexpr size_t kChunk = 64 * 1024;
// A server greeting longer than this is not one.
constexpr size_t kMaxInfoLine = 64 * 1024;

// One server URL and its loopback listener. Sessions hold a reference to it, which stays valid
// because the targets vector is not changed after Start.
struct Target {
  URLParts url;
  std::string serverURL;    // the real server, without user information
  std::string loopbackURL;  // what libnats dials
  bool tls = false;
  uint16_t port = 0;  // of the loopback listener
  std::unique_ptr<tcp::acceptor> acceptor;
};

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool IsIPLiteral(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Brackets IPv6 host literals for the Host header and for error text.
std::string HostPort(const URLParts& u) {
  return u.host.find(':') != std::string::npos ? "[" + u.host + "]:" + u.port
                                               : u.host + ":" + u.port;
}

}  // namespace

struct WebSocketRelay::State {
  // Destroyed last: pending handlers (and the sessions they own) go with it.
  asio::io_context ioc{1};
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  std::vector<Target> targets;            // immutable once started
  std::vector<std::string> loopbackURLs;  // immutable once started
  std::thread thread;

  mutable std::mutex mu;
  std::string lastError;  // guarded by mu

  // Called from the relay thread; it overwrites the previous error rather than keeping the first
  // one.
  void RecordError(std::string text) {
    std::lock_guard<std::mutex> lock(mu);
    lastError = std::move(text);
  }
};

namespace {

// One relayed connection: the loopback socket libnats opened, and the
// WebSocket connection to the real server. Owned by its pending handlers;
// everything runs on the relay thread.
template <class NextLayer>
class Session : public std::enable_shared_from_this<Session<NextLayer>> {
  // Any next layer other than a plain tcp_stream is the TLS stream, since Accept instantiates only
  // these two.
  static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

 public:
  Session(WebSocketRelay::State& state, const Target& target, tcp::socket local)
      : state_(state),
        target_(target),
        local_(std::move(local)),
        resolver_(state.ioc),
        ws_(MakeStream(state)) {}

  // Every handler from here on captures shared_from_this, so the session ends when its last
  // pending operation finishes.
  void Start() {
    resolver_.async_resolve(
        target_.url.host, target_.url.port,
        [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
          self->OnResolved(ec, std::move(r));
        });
  }

 private:
  static websocket::stream<NextLayer> MakeStream(WebSocketRelay::State& state) {
    if constexpr (kTls) {
      // The TLS stream needs the shared client context that Start configures.
      return websocket::stream<NextLayer>(state.ioc, state.ssl);
    } else {
      return websocket::stream<NextLayer>(state.ioc);
    }
  }

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(ws_); }

  // `text` empty: a refused dial, which counts as no error.
  void Fail(std::string text) {
    state_.RecordError(std::move(text));
    Close();
  }

  void OnResolved(beast::error_code ec, tcp::resolver::results_type results) {
    if (ec) {
      Fail("dial tcp: lookup " + target_.url.host + ": " + LowerFirst(ec.message()));
      return;
    }
    // The tcp_stream deadline covers all connect attempts to the resolved addresses together;
    // expiry shows up as beast::error::timeout.
    Lowest().expires_after(WebSocketRelay::kDialTimeout);
    Lowest().async_connect(
        results, [self = this->shared_from_this()](beast::error_code e, const tcp::endpoint&) {
          self->OnConnected(e);
        });
  }

  void OnConnected(beast::error_code ec) {
    if (ec == asio::error::connection_refused) {
      // Fail with empty text replaces any earlier recorded error with an empty one.
      Fail("");
      return;
    }
    if (ec == beast::error::timeout) {
      Fail(std::string(errtext::kTimeout));
      return;
    }
    if (ec) {
      Fail("dial tcp " + HostPort(target_.url) + ": connect: " + LowerFirst(ec.message()));
      return;
    }
    beast::error_code ignored;
    Lowest().socket().set_option(tcp::no_delay(true), ignored);
    // The deadline is fixed once, here, so the TLS handshake and the WebSocket upgrade share a
    // single kHandshakeTimeout.
    handshakeDeadline_ = std::chrono::steady_clock::now() + WebSocketRelay::kHandshakeTimeout;
    Lowest().expires_at(handshakeDeadline_);
    if constexpr (kTls) {
      // The certificate must name the host of the URL (name or address).
      SSL* ssl = ws_.next_layer().native_handle();
      const char* host = target_.url.host.c_str();
      // An address host is matched against the certificate's IP entries without SNI; a name gets
      // SNI and a host-name check.
      if (IsIPLiteral(target_.url.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host);
      } else {
        SSL_set_tlsext_host_name(ssl, host);
        SSL_set1_host(ssl, host);
      }
      ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                       [self = this->shared_from_this()](beast::error_code e) {
                                         if (e) {
                                           self->Fail(self->TlsFailure(e));
                                           return;
                                         }
                                         self->UpgradeToWebSocket();
                                       });
    } else {
      UpgradeToWebSocket();
    }
  }

  std::string TlsFailure(beast::error_code ec) {
    // The tcp_stream deadline expiring during the TLS handshake is reported as the shared time-out
    // text.
    if (ec == beast::error::timeout) return std::string(errtext::kTimeout);
    const long verify = SSL_get_verify_result(ws_.next_layer().native_handle());
    if (verify != X509_V_OK) {
      return std::string("tls: certificate verify failed: ") +
             X509_verify_cert_error_string(verify);
    }
    return "tls: " + LowerFirst(ec.message());
  }

  void UpgradeToWebSocket() {
    // From here the WebSocket stream keeps its own time-outs.
    Lowest().expires_never();
    // The handshake time-out is whatever remains of handshakeDeadline_, but at least 1 ms, so a
    // deadline that passed during the TLS handshake still gives a positive time-out.
    websocket::stream_base::timeout timeouts{};
    // The TLS and WebSocket handshakes share one time-out.
    timeouts.handshake_timeout = std::max<std::chrono::steady_clock::duration>(
        handshakeDeadline_ - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // Binary frames, one frame per write, no size limit and no pings of its own, as in the
    // client's own WebSocket transport.
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.read_message_max(0);
    const std::string path = target_.url.path.empty() ? "/" : target_.url.path;
    ws_.async_handshake(HostPort(target_.url), path,
                        [self = this->shared_from_this()](beast::error_code ec) {
                          if (ec == beast::error::timeout) {
                            self->Fail(std::string(errtext::kTimeout));
                            return;
                          }
                          if (ec) {
                            self->Fail("websocket: " + LowerFirst(ec.message()));
                            return;
                          }
                          // wsOpen_ tells Close that a close frame may be sent. The two pumps then
                          // run independently, with one read outstanding in each direction.
                          self->wsOpen_ = true;
                          self->ReadServer();
                          self->ReadLocal();
                        });
  }

  // Server -> libnats. Until the greeting has passed, bytes collect in
  // info_ so that the INFO line can be rewritten whole.
  void ReadServer() {
    ws_.async_read_some(asio::buffer(fromServer_),
                        [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                          self->OnServerData(ec, n);
                        });
  }

  void OnServerData(beast::error_code ec, size_t n) {
    if (ec) {
      Close();
      return;
    }
    std::string_view data(fromServer_.data(), n);
    if (!greeted_) {
      info_.append(data);
      // Example: a read of "INFO {...}\r\nPING\r\n" finds the line end, and the rewritten INFO
      // line plus the trailing "PING\r\n" go to the local side in one write.
      size_t eol = info_.find("\r\n");
      if (eol == std::string::npos) {
        // With no line end after more than kMaxInfoLine bytes, the connection is dropped instead
        // of buffering further.
        if (info_.size() > kMaxInfoLine) {
          Close();
          return;
        }
        ReadServer();
        return;
      }
      greeted_ = true;
      std::string rest = info_.substr(eol + 2);
      info_ = RelayedInfoLine(std::string_view(info_).substr(0, eol + 2)) + rest;
      // info_ holds the bytes being written, so it must live until the write completes; only then
      // is its memory released by swapping it with an empty string.
      asio::async_write(local_, asio::buffer(info_),
                        [self = this->shared_from_this()](beast::error_code e, size_t) {
                          std::string().swap(self->info_);
                          self->OnLocalWritten(e);
                        });
      return;
    }
    // Data is written straight from fromServer_. The next read starts only in OnLocalWritten, so
    // the buffer is not overwritten while the write runs.
    asio::async_write(local_, asio::buffer(data),
                      [self = this->shared_from_this()](beast::error_code e, size_t) {
                        self->OnLocalWritten(e);
                      });
  }

  void OnLocalWritten(beast::error_code ec) {
    if (ec) {
      Close();
      return;
    }
    ReadServer();
  }

  // libnats -> server, each chunk one binary frame.
  void ReadLocal() {
    local_.async_read_some(asio::buffer(fromLocal_),
                           [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                             self->OnLocalData(ec, n);
                           });
  }

  void OnLocalData(beast::error_code ec, size_t n) {
    if (ec) {  // libnats closed its end (or the relay is closing)
      Close();
      return;
    }
    // wsWriting_ stays set until the frame write completes, so Close never starts a close frame
    // while a frame is being written.
    wsWriting_ = true;
    ws_.async_write(asio::buffer(fromLocal_.data(), n),
                    [self = this->shared_from_this()](beast::error_code e, size_t) {
                      self->wsWriting_ = false;
                      if (e) {
                        self->Close();
                        return;
                      }
                      self->ReadLocal();
                    });
  }

  // Closes both sides; a WebSocket close frame goes out when no write is in
  // progress, else the socket is cut.
  void Close() {
    // Both pumps and several handlers may call Close; closed_ turns every later call into a no-op.
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    // Cancelling the resolver ends a session that is still looking up its server.
    resolver_.cancel();
    local_.shutdown(tcp::socket::shutdown_both, ignored);
    local_.close(ignored);
    // When a close frame is sent, its handler then closes the TCP socket. Otherwise (handshake not
    // done, a write in flight, or stream already closed) the socket is closed at once, which fails
    // pending operations.
    if (wsOpen_ && !wsWriting_ && ws_.is_open()) {
      ws_.async_close(websocket::close_code::normal,
                      [self = this->shared_from_this()](beast::error_code) {
                        beast::error_code e;
                        self->Lowest().socket().close(e);
                      });
    } else {
      Lowest().socket().close(ignored);
    }
  }

  WebSocketRelay::State& state_;
  // Points into State::targets, which is not modified after Start.
  const Target& target_;
  tcp::socket local_;
  tcp::resolver resolver_;
  websocket::stream<NextLayer> ws_;
  std::array<char, kChunk> fromServer_{};
  std::array<char, kChunk> fromLocal_{};
  std::string info_;  // the greeting until its line is complete, then what is written
  std::chrono::steady_clock::time_point handshakeDeadline_;
  bool greeted_ = false;    // the greeting has gone to libnats
  bool wsOpen_ = false;     // the WebSocket handshake completed
  bool wsWriting_ = false;  // a frame is being written to the server
  bool closed_ = false;
};

void Accept(WebSocketRelay::State& state, Target& target) {
  // The handler captures state and target by reference. Both belong to State, which the relay
  // keeps until its thread has been joined.
  target.acceptor->async_accept([&state, &target](beast::error_code ec, tcp::socket s) {
    // operation_aborted means the acceptor was cancelled or closed, so no further accept is
    // queued.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      beast::error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);
      if (target.tls) {
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(state, target, std::move(s))
            ->Start();
      } else {
        std::make_shared<Session<beast::tcp_stream>>(state, target, std::move(s))->Start();
      }
      // Another accept is queued after each connection, so one listener serves any number of
      // sessions.
      Accept(state, target);
      return;
    }
    // Out of descriptors or similar: try again shortly rather than spin.
    auto timer = std::make_shared<asio::steady_timer>(state.ioc, std::chrono::milliseconds(100));
    // The timer's shared_ptr is captured so the timer lives until it fires.
    timer->async_wait([&state, &target, timer](beast::error_code e) {
      if (!e) Accept(state, target);
    });
  });
}

}  // namespace

// Rewrites only a complete "INFO <json>\r\n" line whose JSON object has tls_required or
// tls_available, removing both keys; anything else is returned unchanged. Example: INFO
// {"port":4222,"tls_required":true}\r\n becomes INFO {"port":4222}\r\n. The loopback client talks
// plain TCP to the relay, and the relay handles TLS to the server.
std::string RelayedInfoLine(std::string_view line) {
  constexpr std::string_view kInfo = "INFO ";
  constexpr std::string_view kEnd = "\r\n";
  if (line.substr(0, kInfo.size()) != kInfo || line.size() < kInfo.size() + kEnd.size() ||
      line.substr(line.size() - kEnd.size()) != kEnd) {
    return std::string(line);
  }
  // Parsing with exceptions off yields a discarded value for invalid JSON instead of throwing.
  nlohmann::json info = nlohmann::json::parse(
      line.substr(kInfo.size(), line.size() - kInfo.size() - kEnd.size()), nullptr, false);
  if (info.is_discarded() || !info.is_object()) return std::string(line);
  if (!info.contains("tls_required") && !info.contains("tls_available")) {
    return std::string(line);
  }
  info.erase("tls_required");
  info.erase("tls_available");
  // dump() writes compact JSON, with keys in nlohmann::json's default sorted order, so other
  // fields may change position.
  return std::string(kInfo) + info.dump() + std::string(kEnd);
}

std::unique_ptr<WebSocketRelay> WebSocketRelay::Start(const ServerList& list, std::string* err) {
  auto state = std::make_shared<State>();
  state->ssl.set_default_verify_paths();
  state->ssl.set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(state->ssl.native_handle(), TLS1_2_VERSION);

  state->targets.reserve(list.urls.size());
  for (const std::string& url : list.urls) {
    Target t;
    if (!SplitURL(url, &t.url)) {
      *err = "nats: invalid url " + StripUserInfo(url);
      return nullptr;
    }
    t.serverURL = StripUserInfo(url);
    t.tls = t.url.scheme == "wss" || list.tlsRequired;
    beast::error_code ec;
    t.acceptor = std::make_unique<tcp::acceptor>(state->ioc);
    // Port 0 lets the operating system pick a free port, which is read back below from
    // local_endpoint.
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    t.acceptor->open(loopback.protocol(), ec);
    if (!ec) t.acceptor->bind(loopback, ec);
    if (!ec) t.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      *err = "listen tcp 127.0.0.1:0: " + LowerFirst(ec.message());
      return nullptr;
    }
    t.port = t.acceptor->local_endpoint().port();
    t.loopbackURL = "nats://" + (t.url.userInfo.empty() ? "" : t.url.userInfo + "@") +
                    "127.0.0.1:" + std::to_string(t.port);
    state->loopbackURLs.push_back(t.loopbackURL);
    state->targets.push_back(std::move(t));
  }
  // Accepts are queued before the thread starts, so run() has work and does not return at once.
  for (Target& t : state->targets) Accept(*state, t);
  // The thread gets a raw pointer; the relay's shared_ptr keeps State alive until the destructor
  // has joined the thread.
  state->thread = std::thread([s = state.get()] { s->ioc.run(); });
  return std::unique_ptr<WebSocketRelay>(new WebSocketRelay(std::move(state)));
}

WebSocketRelay::WebSocketRelay(std::shared_ptr<State> state) : state_(std::move(state)) {}

WebSocketRelay::~WebSocketRelay() {
  // stop() makes run() return without finishing pending sessions, and join waits for the thread
  // before State can be destroyed.
  state_->ioc.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

const std::vector<std::string>& WebSocketRelay::LoopbackURLs() const {
  return state_->loopbackURLs;
}

std::string WebSocketRelay::ServerURLFor(std::string_view url) const {
  URLParts parts;
  if (SplitURL(url, &parts) && parts.host == "127.0.0.1") {
    for (const Target& t : state_->targets) {
      if (parts.port == std::to_string(t.port)) return t.serverURL;
    }
  }
  return StripUserInfo(url);
}

std::string WebSocketRelay::LastError() const {
  // The lock is needed because sessions record errors on the relay thread while this runs on the
  // caller's thread.
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->lastError;
}

}  // namespace natslayer
