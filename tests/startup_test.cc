// The service binary's start-up: configuration, first connect, listening,
// the lines it writes and its exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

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

TEST(Startup, ListenFailuresAreFatalAfterTheConnectLine) {
  NatsServer nats;
  // Hold a port so the service cannot have it.
  int heldPort = 0;
  const int fd = testsupport::ListenOnLoopback(1, &heldPort);
  const std::string busy = "127.0.0.1:" + std::to_string(heldPort);

  const std::pair<std::string, std::string> cases[] = {
      {busy,
       "failed to listen on " + busy + ": listen tcp " + busy + ": bind: address already in use"},
      {"nosuchhost.invalid:1", "failed to listen on nosuchhost.invalid:1: "},
      {"no-port", "failed to listen on no-port: "},
  };
  for (const auto& [addr, want] : cases) {
    SCOPED_TRACE(addr);
    auto p = StartServiceRaw({{"NATS_URL", nats.url()}, {"GRPC_ADDR", addr}});
    EXPECT_EQ(RunToExit(*p), 1);
    auto lines = p->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("connected to NATS at "), std::string::npos);
    EXPECT_EQ(lines[1].substr(20, want.size()), want);
  }
  ::close(fd);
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
