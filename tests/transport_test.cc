// The NATS connection over every transport NATS_URL can name: WebSocket
// (ws://, wss://), TLS (tls://) and a plain nats:// URL to a server that
// demands TLS. Real nats-server processes with test-made certificates; the
// service trusts the test's authority through SSL_CERT_FILE, which stands in
// for the system's CA store. Every wait is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "support/harness.h"
#include "support/nats_server.h"
#include "support/ports.h"
#include "support/stderr_capture.h"
#include "support/stream_reader.h"
#include "support/tls_certs.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NatsServer;
using testsupport::NatsServerOptions;
using testsupport::StreamReader;
using testsupport::TestCertificates;

// The four ways the service reaches a server, one instance of TransportTest each. kNatsToTlsServer
// differs from kTls only in the URL scheme: the server is configured the same way.
enum class Transport { kWebSocket, kSecureWebSocket, kTls, kNatsToTlsServer };

// Gives the names used for the test instance suffixes and for PrintTo. The switch covers every
// enumerator, so the trailing return is only reached for a value outside the enum.
std::string Name(Transport t) {
  switch (t) {
    case Transport::kWebSocket:
      return "WebSocket";
    case Transport::kSecureWebSocket:
      return "SecureWebSocket";
    case Transport::kTls:
      return "Tls";
    case Transport::kNatsToTlsServer:
      return "NatsToTlsServer";
  }
  return "";
}

// gtest finds this overload by argument lookup, so failure messages show a parameter as "Tls"
// rather than as its integer value.
void PrintTo(Transport t, std::ostream* os) { *os << Name(t); }

std::string WebSocketBlock(int port, const std::string& tls) {
  return "websocket { listen: \"127.0.0.1:" + std::to_string(port) + "\", " +
         (tls.empty() ? "no_tls: true" : tls) + " }\n";
}

// A nats-server reachable over `t`, and the URLs that reach it.
struct ServerSetup {
  NatsServerOptions options;
  std::string serviceURL;    // what NATS_URL says
  std::string connectedURL;  // what the service logs as connected
  std::string clientURL;     // for the test's own client
};

// Draws two free ports: the NATS port, and a WebSocket port that only the WebSocket kinds use.
// userInfo such as "alice:s3cret" becomes the "alice:s3cret@" prefix of serviceURL and clientURL.
// It never appears in connectedURL, which must match the service's log line. TLS kinds dial
// "localhost" because, as the failure cases show, the test certificate does not match 127.0.0.1.
ServerSetup SetupFor(Transport t, const TestCertificates& certs, const std::string& userInfo = "",
                     const std::string& config = "") {
  ServerSetup s;
  s.options.jetstream = true;
  s.options.port = testsupport::FreePort();
  s.options.config = config;
  const std::string port = std::to_string(s.options.port);
  const std::string creds = userInfo.empty() ? "" : userInfo + "@";
  const int wsPort = testsupport::FreePort();
  const std::string ws = std::to_string(wsPort);
  s.clientURL = "nats://" + creds + "127.0.0.1:" + port;
  switch (t) {
    case Transport::kWebSocket:
      // The leading newline keeps the block apart from any caller config, such as an authorization
      // block.
      s.options.config += "\n" + WebSocketBlock(wsPort, "");
      s.serviceURL = "ws://" + creds + "127.0.0.1:" + ws;
      s.connectedURL = "ws://127.0.0.1:" + ws;
      break;
    case Transport::kSecureWebSocket:
      s.options.config += "\n" + WebSocketBlock(wsPort, certs.ServerTlsBlock());
      s.serviceURL = "wss://" + creds + "localhost:" + ws;
      s.connectedURL = "wss://localhost:" + ws;
      break;
    case Transport::kTls:
    case Transport::kNatsToTlsServer: {
      s.options.config += "\n" + certs.ServerTlsBlock();
      const std::string scheme = t == Transport::kTls ? "tls" : "nats";
      s.serviceURL = scheme + "://" + creds + "localhost:" + port;
      s.connectedURL = scheme + "://localhost:" + port;
      s.clientURL = "nats://" + creds + "localhost:" + port;
      break;
    }
  }
  return s;
}

// The 10 s deadline turns a stalled transport into a failed status instead of a hung test. Only
// the call status is returned; the response body is dropped.
grpc::Status Publish(nats::NATSService::Stub& stub, const std::string& subject,
                     const std::string& payload) {
  grpc::ClientContext ctx;
  ctx.set_deadline(testsupport::In(10s));
  nats::PublishRequest req;
  req.set_subject(subject);
  req.set_payload(payload);
  nats::PublishResponse resp;
  return stub.Publish(&ctx, req, &resp);
}

// A payload whose every byte depends on its position and `seed`.
std::string Pattern(size_t size, int seed) {
  // Byte i is (i*131 + seed) mod 256. With seed 2, the first bytes are 2, 133 and 8 (262+2 = 264,
  // and 264 mod 256 = 8).
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed)) & 0xff);
  return s;
}

class TransportTest : public ::testing::TestWithParam<Transport> {
 protected:
  // SSL_CERT_FILE is set before the test body creates the service, so its TLS dials trust the
  // test's authority. TearDown removes it so later tests do not inherit it.
  void SetUp() override { ::setenv("SSL_CERT_FILE", certs_.caFile().c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  TestCertificates certs_;
};

TEST_P(TransportTest, EveryOperationWorksAsOverPlainTcp) {
  ServerSetup s = SetupFor(GetParam(), certs_);
  NatsServer server(s.options);
  // The capture starts before the service exists, so the "subscribed: " line waited on below is
  // not missed.
  testsupport::StderrCapture log;
  testsupport::InProcessService svc(s.serviceURL);
  EXPECT_EQ(svc.connection().ConnectedUrl(), s.connectedURL);
  auto stub = svc.NewStub();
  testsupport::NatsClient client(s.clientURL);
  // Flush makes sure the server has registered this subscription before any publish that it must
  // see.
  auto* seen = client.SubscribeSync("t.>");
  client.Flush();

  StreamReader stream(*stub, "t.>");
  // Waiting for the service's subscription log ensures the stream is live. Otherwise the first
  // publishes could go out before it exists and never be streamed.
  ASSERT_TRUE(log.WaitForLines("subscribed: "));
  // Sizes around the 64 KiB read buffer and far beyond it.
  const size_t sizes[] = {0, 1, 200, 65535, 65536, 65537, 700000};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    ASSERT_TRUE(Publish(*stub, "t.pub", Pattern(sizes[i], static_cast<int>(i))).ok());
  }
  for (size_t i = 0; i < std::size(sizes); ++i) {
    auto m = client.Next(seen);
    ASSERT_TRUE(m) << i;
    EXPECT_TRUE(m->data == Pattern(sizes[i], static_cast<int>(i))) << i;
  }
  client.Publish("t.from.client", "hello");
  client.Flush();
  // The stream's "t.>" subscription sees the service's own seven publishes plus the client's
  // "hello": eight in all, in publishing order.
  ASSERT_TRUE(stream.WaitCount(std::size(sizes) + 1, 10s)) << stream.Messages().size();
  auto got = stream.Messages();
  for (size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(got[i].data(), Pattern(sizes[i], static_cast<int>(i))) << i;
  }
  EXPECT_EQ(got.back().subject(), "t.from.client");
  EXPECT_EQ(got.back().data(), "hello");

  // JetStream: a stream made by the test's client, acknowledged through the service.
  ASSERT_TRUE(client.Request("$JS.API.STREAM.CREATE.TS",
                             R"({"name":"TS","subjects":["js.>"],"storage":"memory"})"));
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(testsupport::In(10s));
    nats::JetStreamResponse resp;
    ASSERT_TRUE(stub->GetJetStream(&ctx, nats::JetStreamOptions(), &resp).ok());
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(testsupport::In(20s));
  nats::JetStreamPublishRequest req;
  req.set_subject("js.a");
  req.set_payload("stored");
  nats::JetStreamPublishResponse resp;
  ASSERT_TRUE(stub->JetStreamPublish(&ctx, req, &resp).ok());
  EXPECT_TRUE(resp.ok()) << resp.err();
  EXPECT_EQ(resp.stream(), "TS");
  // The stream was just created with memory storage, so the first stored message gets sequence 1.
  EXPECT_EQ(resp.seq(), 1u);
}

// Names each instance by Name, e.g.
// AllTransports/TransportTest.EveryOperationWorksAsOverPlainTcp/Tls.
INSTANTIATE_TEST_SUITE_P(AllTransports, TransportTest,
                         ::testing::Values(Transport::kWebSocket, Transport::kSecureWebSocket,
                                           Transport::kTls, Transport::kNatsToTlsServer),
                         [](const auto& p) { return Name(p.param); });

// Credentials in a WebSocket URL reach the server; a restart of the server
// is logged with the WebSocket URL and the open stream carries on.
TEST(WebSocketTransport, ServerRestartKeepsStreamsAndLogsTheWebSocketUrl) {
  TestCertificates certs;
  ServerSetup s = SetupFor(Transport::kWebSocket, certs, "alice:s3cret",
                           "authorization { user: alice, password: s3cret }");
  s.options.jetstream = false;
  NatsServer server(s.options);
  // The service runs as a separate process, so it can later be signalled and its exit status
  // checked.
  testsupport::ServiceProcess svc(s.serviceURL);
  ASSERT_TRUE(svc.WaitReady());
  // A 0 ms wait only checks lines already logged: the connect line must come before readiness.
  EXPECT_TRUE(svc.WaitForLine("connected to NATS at " + s.connectedURL, 0ms));
  auto stub = svc.NewStub();
  // Held by pointer so the stream can be ended before SIGTERM. A graceful stop waits for open
  // streams.
  auto stream = std::make_unique<StreamReader>(*stub, "after");
  ASSERT_TRUE(svc.WaitForLine("subscribed: subject=\"after\""));
  {
    // Once a message has come through, the server has read everything the
    // service sent, and its end of the socket closes without a reset.
    testsupport::NatsClient client(s.clientURL);
    client.Publish("after", "before");
    client.Flush();
    ASSERT_TRUE(stream->WaitCount(1, 10s));
  }

  server.Stop();
  auto disc = svc.WaitForLine("disconnected: ");
  ASSERT_TRUE(disc);
  // substr(20) drops each log line's first 20 characters and compares the rest of the line.
  EXPECT_EQ(disc->substr(20), "disconnected: EOF");
  server.Restart();
  auto rec = svc.WaitForLine("reconnected to ", 15s);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->substr(20), "reconnected to " + s.connectedURL);

  // The subscription was renewed over the new WebSocket connection.
  testsupport::NatsClient client(s.clientURL);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Until the renewed subscription reaches the restarted server, publishes are lost. So the loop
  // republishes every 100 ms, for at most 10 s.
  while (stream->Messages().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    client.Publish("after", "back");
    client.Flush();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(stream->Messages().size(), 2u);
  // Index 1 is the first message after the restart. Several "back" copies may arrive, hence the
  // check for at least two messages.
  EXPECT_EQ(stream->Messages()[1].data(), "back");
  // Credentials from the URL must not leak into any logged line.
  for (const auto& l : svc.Lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;

  // The drain at shutdown goes over the WebSocket too (once the stream's
  // client has ended it: a graceful stop waits for open streams).
  stream.reset();
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.WaitExit(15s), 0) << testing::PrintToString(svc.Lines());
}

struct FatalCase {
  std::string name;
  Transport transport;
  std::string url;     // "" = the setup's own; "{nats}", "{port}", "{ws}" filled in
  std::string caFile;  // "ca", "other" or "" (none)
  std::string userInfo;
  std::string line;  // the one line written
};

// Each case starts its own password-protected server and runs the service with only the listed
// environment. The service must exit with status 1 within 7 s, having written exactly one line.
TEST(TransportFailures, FirstConnectFailuresAreFatalWithTheirReason) {
  TestCertificates certs;
  // The silent listener's port accepts connections but never answers, which yields "nats:
  // timeout". The `dead` port has nothing listening at all.
  testsupport::SilentListener silent;
  const std::string dead = std::to_string(testsupport::FreePort());
  const std::string prefix = "failed to connect to NATS: ";
  const FatalCase cases[] = {
      {"dead websocket server", Transport::kWebSocket, "ws://127.0.0.1:" + dead, "ca", "",
       prefix + "nats: no servers available for connection"},
      {"silent websocket server", Transport::kWebSocket,
       "ws://127.0.0.1:" + std::to_string(silent.port()), "ca", "", prefix + "nats: timeout"},
      {"websocket and nats mixed", Transport::kWebSocket, "ws://127.0.0.1:" + dead + ",{nats}",
       "ca", "", prefix + "nats: mixing of websocket and non websocket URLs is not allowed"},
      {"wrong websocket password", Transport::kWebSocket, "", "ca", "alice:wrong",
       prefix + "nats: Authorization Violation"},
      {"wss with unknown CA", Transport::kSecureWebSocket, "", "other", "",
       prefix + "tls: certificate verify failed: unable to get local issuer certificate"},
      {"wss to a name the certificate lacks", Transport::kSecureWebSocket, "wss://127.0.0.1:{ws}",
       "ca", "", prefix + "tls: certificate verify failed: IP address mismatch"},
      {"wss to a plain websocket server", Transport::kWebSocket, "wss://localhost:{ws}", "ca", "",
       prefix + "tls: wrong version number"},
      {"tls with unknown CA", Transport::kTls, "", "other", "",
       prefix + "tls: certificate verify failed: unable to get local issuer certificate"},
      {"tls without any CA", Transport::kTls, "", "", "",
       prefix + "tls: certificate verify failed: unable to get local issuer certificate"},
      {"nats to a TLS server with unknown CA", Transport::kNatsToTlsServer, "", "other", "",
       prefix + "tls: certificate verify failed: unable to get local issuer certificate"},
      {"tls to a name the certificate lacks", Transport::kTls, "tls://127.0.0.1:{port}", "ca", "",
       prefix + "tls: certificate verify failed: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSetup s =
        SetupFor(c.transport, certs, c.userInfo, "authorization { user: alice, password: s3cret }");
    s.options.jetstream = false;
    NatsServer server(s.options);
    std::string url = c.url.empty() ? s.serviceURL : c.url;
    if (auto p = url.find("{nats}"); p != std::string::npos) {
      url.replace(p, 6, "nats://127.0.0.1:" + std::to_string(s.options.port));
    }
    if (auto p = url.find("{port}"); p != std::string::npos) {
      url.replace(p, 6, std::to_string(s.options.port));
    }
    if (auto p = url.find("{ws}"); p != std::string::npos) {
      url.replace(p, 4, s.connectedURL.substr(s.connectedURL.rfind(':') + 1));
    }
    std::map<std::string, std::string> env{{"NATS_URL", url}, {"GRPC_ADDR", ":0"}};
    // For "" the variable still points somewhere, at /nonexistent, rather than being left to any
    // inherited value.
    env["SSL_CERT_FILE"] = c.caFile == "ca"      ? certs.caFile()
                           : c.caFile == "other" ? certs.otherCaFile()
                                                 : "/nonexistent";
    const auto start = std::chrono::steady_clock::now();
    auto p = testsupport::StartServiceRaw(env);
    // An empty result means the process had not exited within 15 s.
    auto status = p->WaitExit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    // At most a 2 s dial and a 2 s handshake per server, plus start-up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 7s);
    auto lines = p->Lines();
    // Exactly one line is allowed: the fatal reason, with nothing logged before it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(20), c.line);
  }
}

}  // namespace
