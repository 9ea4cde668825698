// The service binary's start-up: configuration, first connect, listening,
// the lines it writes and its exit statuses.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "host/listen_address.h"

#include "support/harness.h"
#include "support/nats_server.h"
#include "support/ports.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NatsServer;
using testsupport::Process;
using testsupport::ServiceProcess;
using testsupport::StartServiceRaw;

const std::regex kLogLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+$)");

void ExpectAllLinesTimestamped(Process& p) {
  for (const auto& l : p.Lines()) EXPECT_TRUE(std::regex_match(l, kLogLine)) << l;
  EXPECT_EQ(p.Stdout(), "");
}

// Runs the binary to its end; returns exit status.
int RunToExit(Process& p, std::chrono::milliseconds limit = 15s) {
  auto st = p.WaitExit(limit);
  EXPECT_TRUE(st.has_value()) << "service did not exit";
  return st.value_or(-1);
}

TEST(Startup, ConnectsListensAndStopsOnInterrupt) {
  NatsServer nats;
  ServiceProcess svc(nats.url());
  ASSERT_TRUE(svc.WaitReady());
  auto lines = svc.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" connected to NATS at " + nats.url()), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" gRPC listening on " + svc.address()), std::string::npos) << lines[1];
  svc.Signal(SIGINT);
  EXPECT_EQ(RunToExit(svc), 0);
  EXPECT_TRUE(svc.WaitForLine("shutting down...", 0ms));
  ExpectAllLinesTimestamped(svc);
}

TEST(Startup, CredentialsAreUsedButNeverLogged) {
  NatsServer nats({.config = "authorization { user: alice, password: s3cret }"});
  const std::string port = std::to_string(nats.port());
  ServiceProcess svc("nats://alice:s3cret@127.0.0.1:" + port);
  ASSERT_TRUE(svc.WaitReady());
  EXPECT_TRUE(svc.WaitForLine("connected to NATS at nats://127.0.0.1:" + port, 0ms));
  for (const auto& l : svc.Lines()) {
    EXPECT_EQ(l.find("alice"), std::string::npos) << l;
    EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  }
}

TEST(Startup, ServerListWithBlanksTrailingSlashAndADeadServer) {
  NatsServer nats;
  const int dead = testsupport::FreePort();
  ServiceProcess svc(" nats://127.0.0.1:" + std::to_string(dead) +
                     " , localhost:" + std::to_string(nats.port()) + "/ ");
  ASSERT_TRUE(svc.WaitReady());
  EXPECT_TRUE(
      svc.WaitForLine("connected to NATS at nats://localhost:" + std::to_string(nats.port()), 0ms));
}

struct FatalCase {
  std::string name;
  std::string natsURL;  // "{port}" is replaced by a live server's port
  std::string config;
  std::string line;
};

TEST(Startup, FirstConnectFailuresAreFatal) {
  const std::string dead = std::to_string(testsupport::FreePort());
  const FatalCase cases[] = {
      {"nothing answers", "nats://127.0.0.1:" + dead, "",
       "failed to connect to NATS: nats: no servers available for connection"},
      {"websocket mixed", "ws://127.0.0.1:" + dead + ",nats://127.0.0.1:" + dead, "",
       "failed to connect to NATS: nats: mixing of websocket and non websocket URLs is not "
       "allowed"},
      {"port out of range", "nats://127.0.0.1:99999", "",
       "failed to connect to NATS: nats: invalid url nats://127.0.0.1:99999"},
      {"port not a number", "nats://u:p@127.0.0.1:abc", "",
       "failed to connect to NATS: nats: invalid url nats://127.0.0.1:abc"},
      {"refused credentials", "nats://bob:wrong@127.0.0.1:{port}",
       "authorization { user: alice, password: s3cret }",
       "failed to connect to NATS: nats: Authorization Violation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NatsServer nats({.config = c.config});
    std::string url = c.natsURL;
    if (auto p = url.find("{port}"); p != std::string::npos) {
      url.replace(p, 6, std::to_string(nats.port()));
    }
    auto p = StartServiceRaw({{"NATS_URL", url}, {"GRPC_ADDR", ":0"}});
    EXPECT_EQ(RunToExit(*p), 1);
    auto lines = p->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(20), c.line);
    ExpectAllLinesTimestamped(*p);
  }
}

TEST(Startup, SilentServerFailsWithinTheHandshakeTimeout) {
  testsupport::SilentListener silent;
  auto start = std::chrono::steady_clock::now();
  auto p = StartServiceRaw(
      {{"NATS_URL", "nats://127.0.0.1:" + std::to_string(silent.port())}, {"GRPC_ADDR", ":0"}});
  EXPECT_EQ(RunToExit(*p, 10s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  ASSERT_EQ(p->Lines().size(), 1u);
  EXPECT_NE(p->Lines()[0].find("failed to connect to NATS: "), std::string::npos);
}

// Whether this system has IPv6: an IPv6 socket on [::1] can be bound.
bool HasIPv6() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether a gRPC client reaches a server at `target` ("ipv4:127.0.0.1:N").
bool Serves(const std::string& target) {
  return grpc::CreateChannel(target, grpc::InsecureChannelCredentials())
      ->WaitForConnected(testsupport::In(5s));
}

// A service name whose TCP port is unprivileged and free on every address,
// with that port; {"", 0} when the services database has none.
std::pair<std::string, int> FreeNamedPort() {
  std::pair<std::string, int> found{"", 0};
  ::setservent(0);
  while (const servent* e = ::getservent()) {
    const int port = ntohs(static_cast<uint16_t>(e->s_port));
    if (std::string(e->s_proto) != "tcp" || port < 1024) continue;
    const servent* first = ::getservbyname(e->s_name, "tcp");  // the name's own port
    if (first == nullptr || ntohs(static_cast<uint16_t>(first->s_port)) != port) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) {
      found = {e->s_name, port};
      break;
    }
  }
  ::endservent();
  return found;
}

struct ParseCase {
  std::string addr;
  std::string err;  // "" when it parses
  std::string host;
  int port;
};

TEST(ListenAddress, ReadsEveryFormOfGrpcAddr) {
  const std::string digits26(26, '9');
  const ParseCase cases[] = {
      {"localhost:50052", "", "localhost", 50052},
      {"127.0.0.1:1", "", "127.0.0.1", 1},
      {":50052", "", "", 50052},
      {":0", "", "", 0},
      {":65535", "", "", 65535},
      // Leading zeros count for nothing, however many.
      {":0000050099", "", "", 50099},
      {":00000000000000000000000000000000065535", "", "", 65535},
      // An empty port is a free one, as 0 is.
      {":", "", "", 0},
      {"localhost:", "", "localhost", 0},
      {"[::1]:80", "", "::1", 80},
      {"[::]:0", "", "::", 0},
      {"[fe80::1%lo]:7", "", "fe80::1%lo", 7},
      {"[localhost]:7", "", "localhost", 7},
      // Out of range, whatever the digits before.
      {":65536", "listen tcp: address 65536: invalid port", "", 0},
      {":000000070000", "listen tcp: address 000000070000: invalid port", "", 0},
      {":" + digits26, "listen tcp: address " + digits26 + ": invalid port", "", 0},
      {"h:18446744073709551617", "listen tcp: address 18446744073709551617: invalid port", "", 0},
      // Not a number: a service name, which these are not.
      {":nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port", "", 0},
      {":-1", "listen tcp: lookup tcp/-1: unknown port", "", 0},
      {":+80", "listen tcp: lookup tcp/+80: unknown port", "", 0},
      {":8 0", "listen tcp: lookup tcp/8 0: unknown port", "", 0},
      // Shapes that are not host:port.
      {"", "listen tcp: address : missing port in address", "", 0},
      {"no-port", "listen tcp: address no-port: missing port in address", "", 0},
      {"[::1]", "listen tcp: address [::1]: missing port in address", "", 0},
      {"[::1]x:80", "listen tcp: address [::1]x:80: missing port in address", "", 0},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address", "", 0},
      {"[::1]:80:81", "listen tcp: address [::1]:80:81: too many colons in address", "", 0},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address", "", 0},
      {"a[b]:80", "listen tcp: address a[b]:80: unexpected '[' in address", "", 0},
      {"ab]:80", "listen tcp: address ab]:80: unexpected ']' in address", "", 0},
      {"[a]:8]0", "listen tcp: address [a]:8]0: unexpected ']' in address", "", 0},
      {"[a]]:80", "listen tcp: address [a]]:80: missing port in address", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    host::ListenAddress where{"untouched", 1};
    EXPECT_EQ(host::ParseListenAddress(c.addr, &where), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(where.host, c.host);
      EXPECT_EQ(where.port, c.port);
    } else {
      EXPECT_EQ(where.host, "untouched");
    }
  }
}

TEST(ListenAddress, NamedPortsComeFromTheServicesDatabase) {
  if (::getservbyname("http", "tcp") == nullptr || ::getservbyname("https", "tcp") == nullptr) {
    GTEST_SKIP() << "no http/https in the services database";
  }
  const ParseCase cases[] = {
      {"localhost:http", "", "localhost", 80},
      {":https", "", "", 443},
      {"[::1]:www", "", "::1", 80},  // an alias
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    host::ListenAddress where;
    EXPECT_EQ(host::ParseListenAddress(c.addr, &where), c.err);
    EXPECT_EQ(where.host, c.host);
    EXPECT_EQ(where.port, c.port);
  }
}

TEST(Startup, ListenFailuresAreFatalAfterTheConnectLine) {
  NatsServer nats;
  // Hold a port so the service cannot have it.
  int heldPort = 0;
  const int fd = testsupport::ListenOnLoopback(1, &heldPort);
  const std::string held = std::to_string(heldPort);
  const std::string busy = "127.0.0.1:" + held;
  // Every address takes the held loopback address in too.
  const std::string wildcard = HasIPv6() ? "[::]:" + held : "0.0.0.0:" + held;

  const std::string ones(26, '1');
  enum Match { kWhole, kPrefix };  // kPrefix: the resolver's reason varies with the system
  const struct {
    std::string addr;
    Match match;
    std::string want;  // the line after the timestamp
  } cases[] = {
      {busy, kWhole,
       "failed to listen on " + busy + ": listen tcp " + busy + ": bind: address already in use"},
      {":" + held, kWhole,
       "failed to listen on :" + held + ": listen tcp " + wildcard +
           ": bind: address already in use"},
      {":000" + held, kWhole,
       "failed to listen on :000" + held + ": listen tcp " + wildcard +
           ": bind: address already in use"},
      {"nosuchhost.invalid:1", kPrefix,
       "failed to listen on nosuchhost.invalid:1: listen tcp: lookup nosuchhost.invalid: "},
      {"no-port", kWhole,
       "failed to listen on no-port: listen tcp: address no-port: missing port in address"},
      {":000000070000", kWhole,
       "failed to listen on :000000070000: listen tcp: address 000000070000: invalid port"},
      {":" + ones, kWhole,
       "failed to listen on :" + ones + ": listen tcp: address " + ones + ": invalid port"},
      {"localhost:nosuchservice", kWhole,
       "failed to listen on localhost:nosuchservice: listen tcp: lookup tcp/nosuchservice: "
       "unknown port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto p = StartServiceRaw({{"NATS_URL", nats.url()}, {"GRPC_ADDR", c.addr}});
    EXPECT_EQ(RunToExit(*p), 1);
    auto lines = p->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(20), "connected to NATS at " + nats.url());
    if (c.match == kPrefix) {
      EXPECT_EQ(lines[1].substr(20, c.want.size()), c.want);
    } else {
      EXPECT_EQ(lines[1].substr(20), c.want);
    }
    ExpectAllLinesTimestamped(*p);
  }
  ::close(fd);
}

// Every accepted form of GRPC_ADDR serves, announced exactly as configured,
// where it says: a port given with leading zeros or by name is that port,
// and ":port" takes IPv4 and IPv6 clients alike.
TEST(Startup, ListensWhereGrpcAddrSays) {
  NatsServer nats;
  const bool ipv6 = HasIPv6();
  const auto [service, servicePort] = FreeNamedPort();
  struct Case {
    std::string addr;     // "{port}" is replaced by a free port
    std::string reached;  // targets that must be served, "{port}" likewise; "|" between
  };
  std::vector<Case> cases = {
      {":{port}", ipv6 ? "ipv4:127.0.0.1:{port}|ipv6:[::1]:{port}" : "ipv4:127.0.0.1:{port}"},
      {":0000{port}", "ipv4:127.0.0.1:{port}"},
      {"127.0.0.1:{port}", "ipv4:127.0.0.1:{port}"},
      {"localhost:{port}", "ipv4:127.0.0.1:{port}"},  // a name listens on its IPv4 address
      {":", ""},                                      // a free port, not known here
      {"127.0.0.1:", ""},
  };
  if (ipv6) cases.push_back({"[::1]:{port}", "ipv6:[::1]:{port}"});
  if (!service.empty()) {
    cases.push_back({"127.0.0.1:" + service, "ipv4:127.0.0.1:" + std::to_string(servicePort)});
  }
  for (auto c : cases) {
    const std::string port = std::to_string(testsupport::FreePort());
    for (std::string* s : {&c.addr, &c.reached}) {
      for (size_t at; (at = s->find("{port}")) != std::string::npos;) s->replace(at, 6, port);
    }
    SCOPED_TRACE(c.addr);
    auto p = StartServiceRaw({{"NATS_URL", nats.url()}, {"GRPC_ADDR", c.addr}});
    auto line = p->WaitForLine("gRPC listening on ");
    ASSERT_TRUE(line.has_value()) << "not serving";
    EXPECT_EQ(line->substr(20), "gRPC listening on " + c.addr);
    for (size_t from = 0; from < c.reached.size();) {
      size_t bar = c.reached.find('|', from);
      if (bar == std::string::npos) bar = c.reached.size();
      const std::string target = c.reached.substr(from, bar - from);
      EXPECT_TRUE(Serves(target)) << target;
      from = bar + 1;
    }
    p->Signal(SIGTERM);
    EXPECT_EQ(RunToExit(*p), 0);
  }
}

// Where the system has no IPv6 at all (AF_INET6 sockets cannot be made),
// ":port" still listens, on IPv4.
TEST(Startup, EveryAddressIsIPv4AloneWithoutIPv6) {
  NatsServer nats;
  const std::string port = std::to_string(testsupport::FreePort());
  Process p({WITHOUT_IPV6_BIN, NATSBRIDGE_BIN},
            {{"NATS_URL", nats.url()}, {"GRPC_ADDR", ":" + port}});
  auto line = p.WaitForLine("gRPC listening on ");
  if (!line && p.WaitExit(0ms) == 77) GTEST_SKIP() << "cannot filter system calls here";
  ASSERT_TRUE(line.has_value()) << (p.Lines().empty() ? "" : p.Lines().back());
  EXPECT_EQ(line->substr(20), "gRPC listening on :" + port);
  EXPECT_TRUE(Serves("ipv4:127.0.0.1:" + port));
  p.Signal(SIGTERM);
  EXPECT_EQ(RunToExit(p), 0);
}

TEST(Startup, PortZeroIsPrintedAsConfigured) {
  NatsServer nats;
  auto p = StartServiceRaw({{"NATS_URL", nats.url()}, {"GRPC_ADDR", ":0"}});
  EXPECT_TRUE(p->WaitForLine("gRPC listening on :0"));
  p->Signal(SIGTERM);
  EXPECT_EQ(RunToExit(*p), 0);
}

TEST(Startup, EmptyVariablesMeanDefaults) {
  // GRPC_ADDR empty -> localhost:50052; NATS_URL of commas and blanks -> 127.0.0.1:4222.
  // Nothing is expected on 4222 here, so the connect fails with the default URL's error.
  if (testsupport::WaitForPort(4222, 1)) GTEST_SKIP() << "something listens on 4222";
  auto p = StartServiceRaw({{"NATS_URL", " , "}, {"GRPC_ADDR", ""}});
  EXPECT_EQ(RunToExit(*p), 1);
  EXPECT_TRUE(
      p->WaitForLine("failed to connect to NATS: nats: no servers available for connection", 0ms));
}

}  // namespace
