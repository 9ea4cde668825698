// The byte stream between the client and one NATS server, whatever carries
// it: plain TCP, TLS over TCP, WebSocket, or WebSocket over TLS. The
// connection reads and writes bytes through one Transport and never needs
// to know which.
//
// Getting one: AsyncDial() resolves and connects (a plain TCP Transport);
// StartTls() and StartWebSocket() then layer TLS and WebSocket over it, as
// the URL scheme and the server's INFO ask.
//
// Thread-safety: none. A Transport and the handlers of its operations live
// on the one thread that runs its io_context. At most one read and one
// write may be outstanding at a time; Close() makes outstanding operations
// complete with an error.
//
// Lifetime: held by shared_ptr; every outstanding operation holds it too,
// so the owner may let go of it at any time.
#pragma once

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The TLS and WebSocket layers stay in transport.cc: their headers are the
// heaviest the project parses, and every user of the connection would
// otherwise parse them too.
namespace boost::asio::ssl {
class context;
}

namespace natslayer {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// Where a server is, as the URL names it.
struct Endpoint {
  std::string host;  // a name or an address literal (IPv6 without brackets)
  std::string port;
  // The name that a TLS certificate must carry; usually `host`. A server
  // that a cluster announced by address keeps the name of the server that
  // announced it.
  std::string tlsName;
};

// The outcome of a dial. `refused` marks a server that actively refused
// the connection, which the first connect counts as "no error".
struct DialError {
  std::string text;
  bool refused = false;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  using Handler = std::function<void(const ErrorCode&, size_t)>;
  using Done = std::function<void(std::string err)>;  // "" on success

  explicit Transport(tcp::socket socket);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Reads what is there (at least one byte) into `buf`.
  void AsyncReadSome(asio::mutable_buffer buf, Handler handler);
  // Writes all of `bufs`, gathered (over WebSocket, as one binary
  // message). `bufs` and the bytes they point to must stay valid until the
  // handler runs.
  void AsyncWrite(const std::vector<asio::const_buffer>& bufs, Handler handler);

  // Layers TLS over the plain TCP stream and runs the client handshake:
  // TLS 1.2 or later, the certificate checked against `ctx`'s trust store
  // and required to name `endpoint.tlsName` (a name or an address).
  // REQUIRES: a plain TCP stream, no operation outstanding.
  void StartTls(asio::ssl::context& ctx, const Endpoint& endpoint, Done done);

  // Opens a WebSocket over the stream (TCP or TLS) with an upgrade request
  // for `path` at `endpoint`; NATS then travels in binary messages.
  // REQUIRES: no WebSocket yet, no operation outstanding.
  void StartWebSocket(const Endpoint& endpoint, std::string_view path, Done done);

  // Cuts the connection at once; outstanding operations fail. Idempotent.
  void Close();

  // The text the connection reports for a failed read or write: "EOF" when
  // the server closed the stream (over WebSocket: sent its close frame, even
  // if the socket was then reset), else the operating system's reason.
  std::string LossText(const ErrorCode& ec) const;

 private:
  struct Layers;  // the stream: TCP, TLS, WebSocket or WebSocket over TLS

  tcp::socket& Lowest();

  std::unique_ptr<Layers> layers_;  // never null
};

// Resolves `endpoint.host` and connects to its addresses in random order,
// each with an equal share of `timeout`, until one answers. `done` gets
// the socket, or the error of the last address tried.
void AsyncDial(asio::io_context& io, const Endpoint& endpoint, std::chrono::milliseconds timeout,
               std::function<void(DialError err, std::shared_ptr<Transport>)> done);

// A TLS client context as every connection uses it: TLS 1.2 or later, the
// peer verified against the system's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR honoured).
std::unique_ptr<asio::ssl::context> MakeTlsContext();

}  // namespace natslayer
