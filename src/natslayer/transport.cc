/*
 * Establishes one byte stream to a NATS server and carries it. AsyncDial runs a DialOp that
 * resolves the host, shuffles the addresses and tries each in turn with a share of the time-out,
 * then passes a plain TCP Transport to its callback. StartTls and StartWebSocket replace the
 * single alternative held in Layers with a stream that wraps the previous one. Reads, writes,
 * Close and LossText then dispatch by std::visit on whichever layer is current. Every pending
 * operation captures a shared_ptr to its owner, which keeps DialOp and Transport alive until its
 * handler runs.
 */
#include "natslayer/transport.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <random>
#include <variant>
#include <vector>

namespace natslayer {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Lowercases only the first character, so a system message such as "Connection refused" is
// reported as "connection refused".
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// True when `host` parses as an IPv4 or IPv6 address; such a host is connected to without
// resolution and checked as an address in certificates.
bool IsAddressLiteral(const std::string& host) {
  ErrorCode ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// A host containing ':' is an IPv6 literal and gets brackets: host "::1" with port "443" gives
// "[::1]:443", the form a WebSocket Host header needs.
std::string HostPort(const Endpoint& e) {
  return e.host.find(':') != std::string::npos ? "[" + e.host + "]:" + e.port
                                               : e.host + ":" + e.port;
}

// WebSocket settings common to ws and wss: binary frames, one frame per
// write, no limit on a message's size, no idle time-outs or pings of our
// own (the NATS pings watch the connection), `handshake` for the upgrade.
template <class Stream>
void ConfigureWebSocket(Stream& ws) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = websocket::stream_base::none();
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.binary(true);
  ws.auto_fragment(false);
  ws.read_message_max(0);
}

// Resolves and connects, one address after another; owned by its pending
// handlers.
class DialOp : public std::enable_shared_from_this<DialOp> {
 public:
  using Done = std::function<void(DialError, std::shared_ptr<Transport>)>;

  DialOp(asio::io_context& io, Endpoint endpoint, std::chrono::milliseconds timeout, Done done)
      : endpoint_(std::move(endpoint)),
        timeout_(timeout),
        resolver_(io),
        socket_(io),
        timer_(io),
        done_(std::move(done)) {}

  void Start() {
    // An address literal skips resolution: its port string is converted to a number and it becomes
    // the only candidate.
    if (IsAddressLiteral(endpoint_.host)) {
      ErrorCode ec;
      const auto port = static_cast<uint16_t>(std::stoul(endpoint_.port));
      addresses_.emplace_back(asio::ip::make_address(endpoint_.host, ec), port);
      Next();
      return;
    }
    // A resolver that does not answer gets the same bound as a dial.
    timer_.expires_after(timeout_);
    // If the timer fires first, the resolver is cancelled and its handler sees operation_aborted,
    // which OnResolved reports as an i/o timeout; a cancelled timer (ec set) does nothing.
    timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
      if (!ec) self->resolver_.cancel();
    });
    resolver_.async_resolve(
        endpoint_.host, endpoint_.port,
        [self = shared_from_this()](const ErrorCode& ec, tcp::resolver::results_type results) {
          // Cancels the resolution timer, so its handler gets an error and leaves the resolver
          // alone.
          self->timer_.cancel();
          self->OnResolved(ec, std::move(results));
        });
  }

 private:
  void OnResolved(const ErrorCode& ec, tcp::resolver::results_type results) {
    if (ec) {
      const std::string why =
          ec == asio::error::operation_aborted ? "i/o timeout" : LowerFirst(ec.message());
      Finish({"dial tcp: lookup " + endpoint_.host + ": " + why, false});
      return;
    }
    for (const auto& r : results) addresses_.push_back(r.endpoint());
    // Each thread keeps its own generator, seeded once, so the order of attempts differs between
    // dials.
    thread_local std::mt19937 rng{std::random_device{}()};
    std::shuffle(addresses_.begin(), addresses_.end(), rng);
    Next();
  }

  void Next() {
    // All candidates have been tried: report "no address" if resolution gave none, else the error
    // of the last attempt.
    if (next_ == addresses_.size()) {
      Finish(addresses_.empty()
                 ? DialError{"dial tcp: lookup " + endpoint_.host + ": no address", false}
                 : lastError_,
             nullptr);
      return;
    }
    const tcp::endpoint to = addresses_[next_++];
    ErrorCode ignored;
    // The socket is closed before each attempt so that it can be reused after a failed connect.
    socket_.close(ignored);
    timedOut_ = false;
    // Each address gets an equal share: a 3000 ms time-out over 3 addresses allows 1000 ms per
    // attempt. The size is never zero here, because the empty case returned above.
    timer_.expires_after(timeout_ / static_cast<int>(addresses_.size()));
    // On expiry the socket is closed, which completes the pending connect with an error; timedOut_
    // lets OnConnected tell this apart from a real connect failure.
    timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
      if (ec) return;
      self->timedOut_ = true;
      ErrorCode e;
      self->socket_.close(e);
    });
    socket_.async_connect(to, [self = shared_from_this(), to](const ErrorCode& ec) {
      self->timer_.cancel();
      self->OnConnected(ec, to);
    });
  }

  void OnConnected(const ErrorCode& ec, const tcp::endpoint& to) {
    // timedOut_ is checked as well, because the timer may fire and close the socket after the
    // connect has already succeeded.
    if (!ec && !timedOut_) {
      ErrorCode ignored;
      // Nagle is turned off so that small protocol lines go out at once; a failure to set the
      // option is ignored.
      socket_.set_option(tcp::no_delay(true), ignored);
      Finish({}, std::make_shared<Transport>(std::move(socket_)));
      return;
    }
    std::string addr =
        to.address().is_v6() ? "[" + to.address().to_string() + "]" : to.address().to_string();
    addr += ":" + std::to_string(to.port());
    if (timedOut_) {
      lastError_ = {"dial tcp " + addr + ": i/o timeout", false};
    } else {
      // Only a refused connection sets `refused`; a time-out or any other error leaves it false.
      lastError_ = {"dial tcp " + addr + ": connect: " + LowerFirst(ec.message()),
                    ec == asio::error::connection_refused};
    }
    Next();
  }

  void Finish(DialError err, std::shared_ptr<Transport> t = nullptr) {
    // done_ is moved into a local before the call, so the member is empty once the operation has
    // finished.
    Done done = std::move(done_);
    done(std::move(err), std::move(t));
  }

  const Endpoint endpoint_;
  const std::chrono::milliseconds timeout_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  Done done_;
  std::vector<tcp::endpoint> addresses_;
  size_t next_ = 0;
  bool timedOut_ = false;
  DialError lastError_;
};

using Tls = asio::ssl::stream<tcp::socket>;
using Ws = websocket::stream<tcp::socket>;
using Wss = websocket::stream<Tls>;

std::string TlsFailure(const ErrorCode& ec, Tls& tls) {
  // The verification result is checked first, so a rejected certificate is reported with its
  // reason rather than as a bare handshake error.
  const long verify = SSL_get_verify_result(tls.native_handle());
  if (verify != X509_V_OK) {
    return std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  // A peer that closes during the handshake shows up as EOF or as a truncated stream; both are
  // reported as EOF.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return "tls: handshake failed: EOF";
  }
  return "tls: " + LowerFirst(ec.message());
}

}  // namespace

struct Transport::Layers {
  // Exactly one alternative after construction; monostate only while one
  // layer is being replaced by the next.
  std::variant<std::monostate, tcp::socket, Tls, Ws, Wss> stream;
};

Transport::Transport(tcp::socket socket) : layers_(std::make_unique<Layers>()) {
  layers_->stream.emplace<tcp::socket>(std::move(socket));
}

Transport::~Transport() = default;

tcp::socket& Transport::Lowest() {
  return std::visit(
      [this](auto& s) -> tcp::socket& {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, std::monostate>) {
          std::abort();  // never observable: a layer is replaced within one call
        } else {
          return beast::get_lowest_layer(s);
        }
      },
      layers_->stream);
}

// The wrapper handler captures shared_from_this, which keeps the Transport and its stream alive
// until the read completes.
void Transport::AsyncReadSome(asio::mutable_buffer buf, Handler handler) {
  std::visit(
      [&](auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (!std::is_same_v<S, std::monostate>) {
          s.async_read_some(buf, [self = shared_from_this(), h = std::move(handler)](
                                     const ErrorCode& ec, size_t n) { h(ec, n); });
        }
      },
      layers_->stream);
}

void Transport::AsyncWrite(const std::vector<asio::const_buffer>& buf, Handler handler) {
  std::visit(
      [&](auto& s) {
        using S = std::decay_t<decltype(s)>;
        auto h = [self = shared_from_this(), h = std::move(handler)](const ErrorCode& ec,
                                                                     size_t n) { h(ec, n); };
        // A WebSocket stream sends the whole buffer sequence as one message, and with
        // auto_fragment off that is one frame. Other streams use asio::async_write, which keeps
        // writing until every byte is sent.
        if constexpr (std::is_same_v<S, Ws> || std::is_same_v<S, Wss>) {
          s.async_write(buf, std::move(h));
        } else if constexpr (!std::is_same_v<S, std::monostate>) {
          asio::async_write(s, buf, std::move(h));
        }
      },
      layers_->stream);
}

// Works on the lowest TCP socket whatever layers sit above it, so no TLS close or WebSocket close
// frame is sent. Errors are ignored, which makes repeated calls harmless.
void Transport::Close() {
  ErrorCode ignored;
  tcp::socket& s = Lowest();
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

void Transport::StartTls(asio::ssl::context& ctx, const Endpoint& endpoint, Done done) {
  // std::get throws std::bad_variant_access unless the current layer is plain TCP, which enforces
  // the precondition.
  tcp::socket socket = std::move(std::get<tcp::socket>(layers_->stream));
  Tls& tls = layers_->stream.emplace<Tls>(std::move(socket), ctx);
  SSL* ssl = tls.native_handle();
  const std::string& name = endpoint.tlsName.empty() ? endpoint.host : endpoint.tlsName;
  // Address literals are checked against the certificate's IP entries and get no SNI, which
  // carries only host names. A name is sent as SNI and is also required as the certificate's host
  // name.
  if (IsAddressLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }
  tls.async_handshake(
      asio::ssl::stream_base::client,
      [self = shared_from_this(), done = std::move(done)](const ErrorCode& ec) {
        // On failure, the error is turned into text while the TLS stream is still the current
        // layer.
        done(ec ? TlsFailure(ec, std::get<Tls>(self->layers_->stream)) : std::string());
      });
}

void Transport::StartWebSocket(const Endpoint& endpoint, std::string_view path, Done done) {
  // An empty path becomes "/", the smallest valid request target.
  const std::string target = path.empty() ? std::string("/") : std::string(path);
  auto finish = [self = shared_from_this(), done = std::move(done)](const ErrorCode& ec) {
    done(ec ? "websocket: " + LowerFirst(ec.message()) : std::string());
  };
  // Plain TCP becomes Ws. Otherwise the current layer must be Tls, and std::get throws if it is
  // already a WebSocket.
  if (auto* plain = std::get_if<tcp::socket>(&layers_->stream)) {
    tcp::socket socket = std::move(*plain);
    Ws& ws = layers_->stream.emplace<Ws>(std::move(socket));
    ConfigureWebSocket(ws);
    ws.async_handshake(HostPort(endpoint), target, std::move(finish));
    return;
  }
  Tls tls = std::move(std::get<Tls>(layers_->stream));
  Wss& ws = layers_->stream.emplace<Wss>(std::move(tls));
  ConfigureWebSocket(ws);
  ws.async_handshake(HostPort(endpoint), target, std::move(finish));
}

std::string Transport::LossText(const ErrorCode& ec) const {
  // Orderly endings of TCP, TLS and WebSocket streams are all reported as "EOF".
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
      ec == websocket::error::closed) {
    return "EOF";
  }
  // Over WebSocket, a close frame received from the server leaves a close code other than none, so
  // a later error such as a reset is still reported as EOF.
  const bool closeFrame = std::visit(
      [](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Ws> || std::is_same_v<S, Wss>) {
          return s.reason().code != websocket::close_code::none;
        } else {
          return false;
        }
      },
      layers_->stream);
  return closeFrame ? "EOF" : LowerFirst(ec.message());
}

void AsyncDial(asio::io_context& io, const Endpoint& endpoint, std::chrono::milliseconds timeout,
               std::function<void(DialError, std::shared_ptr<Transport>)> done) {
  // The DialOp is owned only by the handlers that Start queues; nothing else holds it once this
  // returns.
  std::make_shared<DialOp>(io, endpoint, timeout, std::move(done))->Start();
}

std::unique_ptr<asio::ssl::context> MakeTlsContext() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  ErrorCode ignored;
  // A failure to load the default trust store is ignored here.
  ctx->set_default_verify_paths(ignored);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

}  // namespace natslayer
