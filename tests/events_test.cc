// The NATS connection's life as the service reports it: loss, recovery,
// asynchronous errors; and the service's stop requests and shutdown.
// Real nats-server processes on loopback; every wait is bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "natslayer/connection.h"
#include "natslayer/subscription.h"
#include "support/harness.h"
#include "support/nats_server.h"
#include "support/ports.h"
#include "support/stream_reader.h"
#include "support/wire.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeNatsServer;
using testsupport::NatsServer;
using testsupport::NatsServerOptions;
using testsupport::ServiceProcess;
using testsupport::StreamReader;

// Index of the first line containing `needle`, or -1.
int IndexOf(const std::vector<std::string>& lines, const std::string& needle) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

nats::PublishResponse Publish(nats::NATSService::Stub& stub, const std::string& subject,
                              const std::string& payload = "x") {
  grpc::ClientContext ctx;
  ctx.set_deadline(testsupport::In(10s));
  nats::PublishRequest req;
  req.set_subject(subject);
  req.set_payload(payload);
  nats::PublishResponse resp;
  EXPECT_TRUE(stub.Publish(&ctx, req, &resp).ok());
  return resp;
}

TEST(ConnectionEvents, ServerRestartLogsDisconnectedThenReconnected) {
  NatsServer nats;
  ServiceProcess svc(nats.url());
  ASSERT_TRUE(svc.WaitReady());
  nats.Stop();
  auto disc = svc.WaitForLine("disconnected: ");
  ASSERT_TRUE(disc);
  EXPECT_EQ(disc->substr(20), "disconnected: EOF");
  nats.Restart();
  auto rec = svc.WaitForLine("reconnected to ", 15s);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->substr(20), "reconnected to " + nats.url());
  auto lines = svc.Lines();
  EXPECT_LT(IndexOf(lines, "disconnected: "), IndexOf(lines, "reconnected to "));
  // Serving goes on.
  auto stub = svc.NewStub();
  EXPECT_TRUE(Publish(*stub, "after.restart").ok());
}

TEST(ConnectionEvents, ReconnectedUrlCarriesNoCredentials) {
  NatsServer nats({.config = "authorization { user: alice, password: s3cret }"});
  const std::string port = std::to_string(nats.port());
  ServiceProcess svc("nats://alice:s3cret@127.0.0.1:" + port);
  ASSERT_TRUE(svc.WaitReady());
  nats.Restart();
  auto rec = svc.WaitForLine("reconnected to ", 15s);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->substr(20), "reconnected to nats://127.0.0.1:" + port);
  for (const auto& l : svc.Lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

// Handlers that record what the connection reports.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  natslayer::ConnectionHandlers Handlers() {
    natslayer::ConnectionHandlers h;
    h.disconnected = [this](const std::string& err) {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back("disconnected: " + err);
    };
    h.reconnected = [this](const std::string& url) {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back("reconnected to " + url);
    };
    return h;
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mu);
    std::string out;
    for (const auto& e : events) out += "[" + e + "] ";
    return out;
  }
  bool WaitFor(const std::string& event, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (IndexOf(events, event) >= 0) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Keeps what a subscription receives.
struct Inbox final : natslayer::MessageSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> data;
  void OnMessage(const natslayer::MsgView& m) override {
    std::lock_guard<std::mutex> lock(mu);
    data.emplace_back(m.data);
    cv.notify_all();
  }
  bool WaitFor(const std::string& d, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout,
                       [&] { return std::find(data.begin(), data.end(), d) != data.end(); });
  }
};

// Every way a connection is lost reports its cause, once, and the
// connection comes back with its subscriptions. No server error closes it
// for good.
TEST(ConnectionEvents, EachLossReportsItsCauseAndTheConnectionComesBack) {
  struct Case {
    std::string name;
    std::function<void(FakeNatsServer&)> lose;
    std::string cause;
  };
  const Case cases[] = {
      {"server closes the socket", [](FakeNatsServer& f) { f.DropClient(); }, "EOF"},
      {"server resets the socket", [](FakeNatsServer& f) { f.ResetClient(); },
       "connection reset by peer"},
      {"server error nobody knows",
       [](FakeNatsServer& f) { f.Send("-ERR 'Something New'\r\n"); }, "nats: Something New"},
      {"server reports a stale connection",
       [](FakeNatsServer& f) { f.Send("-ERR 'Stale Connection'\r\n"); },
       "nats: stale connection"},
      {"pings go unanswered", [](FakeNatsServer& f) { f.SetAnswerPings(false); },
       "nats: stale connection"},
      {"server speaks no protocol", [](FakeNatsServer& f) { f.Send("HELLO\r\n"); },
       "nats: protocol error: unknown operation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNatsServer fake(FakeNatsServer::Info(true));
    Recorder rec;
    std::string err;
    // A short ping interval exists only in tests' builds of the connection.
    auto nc = natslayer::Connection::Connect(fake.url(), rec.Handlers(), &err,
                                             natslayer::ConnectTuning{.pingIntervalMs = 100});
    ASSERT_TRUE(nc) << err;
    Inbox inbox;
    std::unique_ptr<natslayer::Subscription> sub;
    ASSERT_TRUE(natslayer::Subscription::Create(*nc, "s", "", &inbox, &sub).ok());
    ASSERT_TRUE(fake.WaitForLine("SUB s 1"));

    c.lose(fake);
    EXPECT_TRUE(rec.WaitFor("disconnected: " + c.cause, 5s)) << rec.All();
    fake.SetAnswerPings(true);
    EXPECT_TRUE(rec.WaitFor("reconnected to " + fake.url(), 10s)) << rec.All();
    {
      std::lock_guard<std::mutex> lock(rec.mu);
      EXPECT_LT(IndexOf(rec.events, "disconnected: "), IndexOf(rec.events, "reconnected to "));
      EXPECT_EQ(std::count_if(rec.events.begin(), rec.events.end(),
                              [](const std::string& e) { return e.rfind("disconnected", 0) == 0; }),
                1);
    }
    // The subscription was sent again and receives.
    const auto until = std::chrono::steady_clock::now() + 5s;
    auto subs = [&] {
      auto lines = fake.Lines();
      return std::count(lines.begin(), lines.end(), "SUB s 1");
    };
    while (subs() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(subs(), 2);
    fake.Send("MSG s 1 4\r\nback\r\n");
    EXPECT_TRUE(inbox.WaitFor("back", 5s));
    EXPECT_TRUE(nc->IsConnected());
  }
}

TEST(ConnectionEvents, ClosedForGoodReportsNil) {
  NatsServer nats;
  Recorder rec;
  std::string err;
  auto nc = natslayer::Connection::Connect(nats.url(), rec.Handlers(), &err);
  ASSERT_TRUE(nc) << err;
  nc->Close();
  EXPECT_TRUE(rec.WaitFor("disconnected: <nil>", 5s));
}

TEST(ConnectionEvents, PermissionViolationsAreReportedAndServingGoesOn) {
  NatsServer nats({.config = R"(authorization { users = [ {user: a, password: b,
      permissions: { publish: { deny: "forbidden.>" }, subscribe: { deny: "forbidden.>" } } } ] })"});
  ServiceProcess svc("nats://a:b@127.0.0.1:" + std::to_string(nats.port()));
  ASSERT_TRUE(svc.WaitReady());
  auto stub = svc.NewStub();
  EXPECT_TRUE(Publish(*stub, "forbidden.y").ok());  // refused later, by the server
  auto line = svc.WaitForLine("permissions violation");
  ASSERT_TRUE(line);
  // The reporter's own format: no timestamp.
  EXPECT_TRUE(std::regex_match(
      *line,
      std::regex(
          R"(^nats: permissions violation: Permissions Violation for Publish to "forbidden\.y" on connection \[\d+\]$)")))
      << *line;
  EXPECT_TRUE(Publish(*stub, "allowed").ok());
}

TEST(ConnectionEvents, OutageHoldsPublishesUntilTheBufferIsFull) {
  NatsServer nats;
  ServiceProcess svc(nats.url());
  ASSERT_TRUE(svc.WaitReady());
  auto stub = svc.NewStub();
  nats.Stop();
  ASSERT_TRUE(svc.WaitForLine("disconnected: "));
  const std::string chunk(256 * 1024, 'x');
  int accepted = 0;
  std::string err;
  for (int i = 0; i < 64 && err.empty(); ++i) {
    auto r = Publish(*stub, "held", chunk);
    if (r.ok()) {
      ++accepted;
    } else {
      err = r.err();
    }
  }
  EXPECT_EQ(err, "nats: outbound buffer limit exceeded");
  EXPECT_GE(accepted, 31);  // 8 MiB in 256 KiB pieces
  EXPECT_LE(accepted, 33);
  // Nothing of this is logged, and the single "disconnected" line stands alone.
  auto lines = svc.Lines();
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.find("disconnected") != std::string::npos; }),
            1);
}

// --- stop requests and shutdown ---

TEST(Shutdown, EachStopSignalEndsWithStatusZero) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    NatsServer nats;
    ServiceProcess svc(nats.url());
    ASSERT_TRUE(svc.WaitReady());
    svc.Signal(signo);
    EXPECT_EQ(svc.WaitExit(10s), 0);
    auto lines = svc.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(20), "shutting down...");
  }
}

TEST(Shutdown, SignalBeforeArmingEndsTheProcessSilently) {
  // A server that accepts TCP but never speaks keeps the first connect busy.
  FakeNatsServer fake("");
  auto p = testsupport::StartServiceRaw(
      {{"NATS_URL", "nats://127.0.0.1:1," + fake.url()}, {"GRPC_ADDR", ":0"}});
  std::this_thread::sleep_for(300ms);
  p->Signal(SIGINT);
  EXPECT_EQ(p->WaitExit(10s), 128 + SIGINT);
  EXPECT_TRUE(p->Lines().empty());
}

TEST(Shutdown, ListenerClosesAndNewConnectionsAreRefused) {
  NatsServer nats;
  ServiceProcess svc(nats.url());
  ASSERT_TRUE(svc.WaitReady());
  const int port = std::stoi(svc.address().substr(svc.address().rfind(':') + 1));
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.WaitExit(10s), 0);
  EXPECT_FALSE(testsupport::WaitForPort(port, 200));
}

TEST(ConnectionEvents, PublishesHeldDuringAnOutageArriveInOrderAfterReconnect) {
  NatsServer nats;
  ServiceProcess svc(nats.url());
  ASSERT_TRUE(svc.WaitReady());
  auto stub = svc.NewStub();
  StreamReader stream(*stub, "held");
  ASSERT_TRUE(svc.WaitForLine("subscribed: subject=\"held\""));
  std::this_thread::sleep_for(200ms);  // the SUB reaches the server
  nats.Stop();
  ASSERT_TRUE(svc.WaitForLine("disconnected: "));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Publish(*stub, "held", std::to_string(i)).ok());
  nats.Restart();
  ASSERT_TRUE(svc.WaitForLine("reconnected to ", 15s));
  // The subscription is renewed before the held publishes go out, and the
  // service's own subscription receives them (echo), in order.
  ASSERT_TRUE(stream.WaitCount(100, 10s)) << stream.Count();
  auto data = stream.Data();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(data[static_cast<size_t>(i)], std::to_string(i));
  // And new traffic flows.
  testsupport::NatsClient client(nats.url());
  client.Publish("held", "fresh");
  client.Flush();
  EXPECT_TRUE(stream.WaitCount(101, 5s));
}

// The service is configured with one node of a three-node cluster and fails
// over to a node the cluster announced, over TCP and over WebSocket.
TEST(ConnectionEvents, FailsOverToAnotherClusterNode) {
  for (const bool websocket : {false, true}) {
    SCOPED_TRACE(websocket ? "websocket" : "tcp");
    const int c1 = testsupport::FreePort(), c2 = testsupport::FreePort(),
              c3 = testsupport::FreePort();
    auto routes = "routes: [nats-route://127.0.0.1:" + std::to_string(c1) +
                  ", nats-route://127.0.0.1:" + std::to_string(c2) +
                  ", nats-route://127.0.0.1:" + std::to_string(c3) + "]";
    struct Node {
      std::unique_ptr<NatsServer> server;
      int wsPort = 0;
    };
    auto node = [&](int clusterPort) {
      Node n;
      n.wsPort = testsupport::FreePort();
      std::string config = "cluster { name: t, listen: 127.0.0.1:" + std::to_string(clusterPort) +
                           ", " + routes + " }\n";
      if (websocket) {
        config += "websocket { listen: \"127.0.0.1:" + std::to_string(n.wsPort) +
                  "\", no_tls: true }\n";
      }
      n.server = std::make_unique<NatsServer>(NatsServerOptions{.config = config});
      return n;
    };
    Node n1 = node(c1), n2 = node(c2), n3 = node(c3);
    auto portOf = [&](const Node& n) { return websocket ? n.wsPort : n.server->port(); };
    const std::string seed = websocket ? "ws://127.0.0.1:" + std::to_string(n1.wsPort)
                                       : n1.server->url();
    ServiceProcess svc(seed);  // only the first node is configured
    ASSERT_TRUE(svc.WaitReady()) << testing::PrintToString(svc.Lines());
    auto stub = svc.NewStub();
    StreamReader stream(*stub, "fo");
    ASSERT_TRUE(svc.WaitForLine("subscribed: subject=\"fo\""));
    std::this_thread::sleep_for(1500ms);  // routes form; the nodes are announced to the service
    n1.server->Stop();
    ASSERT_TRUE(svc.WaitForLine("disconnected: "));
    auto rec = svc.WaitForLine("reconnected to ", 15s);
    ASSERT_TRUE(rec);
    const std::string scheme = websocket ? "ws://" : "nats://";
    EXPECT_TRUE(rec->find(scheme + "127.0.0.1:" + std::to_string(portOf(n2))) !=
                    std::string::npos ||
                rec->find(scheme + "127.0.0.1:" + std::to_string(portOf(n3))) != std::string::npos)
        << *rec;
    std::this_thread::sleep_for(500ms);  // the renewed SUB propagates over the routes
    testsupport::NatsClient client(n2.server->url());
    for (int i = 0; i < 5; ++i) client.Publish("fo", "after-failover");
    client.Flush();
    EXPECT_TRUE(stream.WaitCount(1, 10s));
  }
}

TEST(Shutdown, OpenStreamKeepsDeliveringUntilItsClientEndsIt) {
  NatsServer nats;
  ServiceProcess svc(nats.url());
  ASSERT_TRUE(svc.WaitReady());
  auto stub = svc.NewStub();
  StreamReader stream(*stub, "during.shutdown");
  ASSERT_TRUE(svc.WaitForLine("subscribed: "));
  svc.Signal(SIGINT);
  ASSERT_TRUE(svc.WaitForLine("shutting down..."));
  testsupport::NatsClient client(nats.url());
  client.Publish("during.shutdown", "still here");
  client.Flush();
  EXPECT_TRUE(stream.WaitCount(1, 5s));
  svc.Signal(SIGINT);  // a second request changes nothing
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(svc.Running());
  stream.Cancel();
  EXPECT_EQ(svc.WaitExit(10s), 0);
  EXPECT_TRUE(svc.WaitForLine("unsubscribed: subject=\"during.shutdown\" after 1 msgs", 0ms));
}

// Whether a TCP connection to `address` ("127.0.0.1:N") is refused; a
// connection that is accepted is closed at once.
bool ConnectionRefused(const std::string& address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool refused =
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// The stop request closes the listener while running calls go on: new
// clients are refused rather than accepted into a server that is shutting
// down, and gRPC has nothing to complain about.
TEST(Shutdown, NewConnectionsAreRefusedOnceStopping) {
  NatsServer nats;
  ServiceProcess svc(nats.url());
  ASSERT_TRUE(svc.WaitReady());
  auto stub = svc.NewStub();
  StreamReader stream(*stub, "held.open");
  ASSERT_TRUE(svc.WaitForLine("subscribed: "));
  ASSERT_FALSE(ConnectionRefused(svc.address()));
  svc.Signal(SIGTERM);
  ASSERT_TRUE(svc.WaitForLine("shutting down..."));
  // The line comes just before the listener closes.
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = ConnectionRefused(svc.address());
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(svc.Running()) << "the open stream holds the shutdown";
  stream.Cancel();
  EXPECT_EQ(svc.WaitExit(10s), 0);
  for (const auto& l : svc.Lines()) EXPECT_EQ(l.find(" grpc: "), std::string::npos) << l;
}

TEST(Shutdown, QuitSignalCutsTheWaitForOpenStreamsShort) {
  NatsServer nats;
  ServiceProcess svc(nats.url());
  ASSERT_TRUE(svc.WaitReady());
  auto stub = svc.NewStub();
  StreamReader stream(*stub, "forced");
  ASSERT_TRUE(svc.WaitForLine("subscribed: "));
  svc.Signal(SIGQUIT);  // before a stop request: nothing happens
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(svc.Running());
  svc.Signal(SIGTERM);
  ASSERT_TRUE(svc.WaitForLine("shutting down..."));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(svc.Running());
  svc.Signal(SIGQUIT);
  EXPECT_EQ(svc.WaitExit(10s), 0);
  EXPECT_TRUE(stream.WaitDone(5s));
  EXPECT_TRUE(svc.WaitForLine("unsubscribed: subject=\"forced\" after 0 msgs", 0ms));
}

TEST(Shutdown, UnaryCallInFlightGetsItsNormalAnswer) {
  NatsServer nats({.jetstream = true, .config = ""});
  ServiceProcess svc(nats.url());
  ASSERT_TRUE(svc.WaitReady());
  auto stub = svc.NewStub();
  {
    grpc::ClientContext ctx;
    nats::JetStreamOptions opts;
    nats::JetStreamResponse resp;
    ASSERT_TRUE(stub->GetJetStream(&ctx, opts, &resp).ok());
    ASSERT_TRUE(resp.ok()) << resp.err();
  }
  // A plain subscriber that never answers keeps the publish waiting.
  testsupport::NatsClient silent(nats.url());
  silent.SubscribeSync("silent.subject");
  nats::JetStreamPublishResponse resp;
  grpc::Status st;
  std::thread call([&] {
    grpc::ClientContext ctx;
    nats::JetStreamPublishRequest req;
    req.set_subject("silent.subject");
    req.set_wait_stall(1.5);
    st = stub->JetStreamPublish(&ctx, req, &resp);
  });
  std::this_thread::sleep_for(300ms);
  svc.Signal(SIGINT);
  ASSERT_TRUE(svc.WaitForLine("shutting down..."));
  call.join();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(resp.ok());
  EXPECT_EQ(resp.err(), "ack timeout");
  EXPECT_EQ(svc.WaitExit(10s), 0);
}

}  // namespace
