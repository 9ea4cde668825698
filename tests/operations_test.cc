// Running the service as operators run their gRPC services. Real
// nats-server and natsbridge processes on loopback; every wait is bounded.
#include <arpa/inet.h>
#include <dirent.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/duration.h"
#include "proto/grpc/health/v1/health.grpc.pb.h"
#include "support/harness.h"
#include "support/nats_client.h"
#include "support/nats_server.h"
#include "support/ports.h"
#include "support/stream_reader.h"

namespace {

using namespace std::chrono_literals;
using grpc::health::v1::HealthCheckResponse;
using testsupport::In;
using testsupport::NatsServer;
using testsupport::Process;
using testsupport::ServiceProcess;
using testsupport::StreamReader;

using ServingStatus = HealthCheckResponse::ServingStatus;
constexpr ServingStatus kServing = HealthCheckResponse::SERVING;
constexpr ServingStatus kNotServing = HealthCheckResponse::NOT_SERVING;

// Polls `ready` every 20 ms until it holds or `timeout` passes.
template <class Pred>
bool PollFor(std::chrono::milliseconds timeout, Pred ready) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

// --- health checking ---

// One Watch call, read on a thread of its own; cancelled when destroyed.
class HealthWatch {
 public:
  HealthWatch(const std::shared_ptr<grpc::Channel>& channel, const std::string& service)
      : stub_(grpc::health::v1::Health::NewStub(channel)) {
    ctx_.set_deadline(In(120s));
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(service);
    reader_ = stub_->Watch(&ctx_, req);
    thread_ = std::thread([this] {
      HealthCheckResponse resp;
      while (reader_->Read(&resp)) {
        std::lock_guard<std::mutex> lock(mu_);
        statuses_.push_back(resp.status());
        cv_.notify_all();
      }
      reader_->Finish();
    });
  }
  ~HealthWatch() {
    ctx_.TryCancel();
    thread_.join();
  }

  // Waits until `n` statuses have come; false on time-out.
  bool WaitCount(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return statuses_.size() >= n; });
  }
  std::vector<ServingStatus> Statuses() {
    std::lock_guard<std::mutex> lock(mu_);
    return statuses_;
  }
  void Cancel() { ctx_.TryCancel(); }

 private:
  std::unique_ptr<grpc::health::v1::Health::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<HealthCheckResponse>> reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServingStatus> statuses_;  // guarded by mu_
  std::thread thread_;
};

// The answer of a Check call, or its status code as a negative number.
int Check(const std::shared_ptr<grpc::Channel>& channel, const std::string& service) {
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(In(10s));
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(service);
  HealthCheckResponse resp;
  const grpc::Status st = stub->Check(&ctx, req, &resp);
  return st.ok() ? resp.status() : -static_cast<int>(st.error_code());
}

// The whole server ("") and the bridge's service follow the NATS
// connection: SERVING, NOT_SERVING while it is lost, SERVING once it is
// back; and NOT_SERVING from the stop request on, while an open stream
// keeps the process alive. Watchers see each change once.
TEST(Health, FollowsTheNatsConnectionThenTheStop) {
  NatsServer nats;
  ServiceProcess svc(nats.url());
  ASSERT_TRUE(svc.WaitReady());
  auto channel = Channel(svc.address());
  const std::string services[] = {"", "nats.NATSService"};
  HealthWatch whole(channel, services[0]);
  HealthWatch bridge(channel, services[1]);
  HealthWatch* watches[] = {&whole, &bridge};

  for (HealthWatch* w : watches) ASSERT_TRUE(w->WaitCount(1));
  for (const std::string& s : services) EXPECT_EQ(Check(channel, s), kServing) << s;

  nats.Stop();
  for (HealthWatch* w : watches) ASSERT_TRUE(w->WaitCount(2));
  for (const std::string& s : services) EXPECT_EQ(Check(channel, s), kNotServing) << s;

  nats.Restart();
  for (HealthWatch* w : watches) ASSERT_TRUE(w->WaitCount(3, 15s));
  for (const std::string& s : services) EXPECT_EQ(Check(channel, s), kServing) << s;

  auto stub = svc.NewStub();
  StreamReader stream(*stub, "keeps.it.alive");
  ASSERT_TRUE(svc.WaitForLine("subscribed: "));
  svc.Signal(SIGTERM);
  for (HealthWatch* w : watches) ASSERT_TRUE(w->WaitCount(4));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(svc.Running());

  const std::vector<ServingStatus> want = {kServing, kNotServing, kServing, kNotServing};
  EXPECT_EQ(whole.Statuses(), want);
  EXPECT_EQ(bridge.Statuses(), want);
  stream.Cancel();
  for (HealthWatch* w : watches) w->Cancel();
  EXPECT_EQ(svc.WaitExit(10s), 0);
}

TEST(Health, UnknownServiceIsNotFound) {
  NatsServer nats;
  ServiceProcess svc(nats.url());
  ASSERT_TRUE(svc.WaitReady());
  EXPECT_EQ(Check(Channel(svc.address()), "no.such.Service"),
            -static_cast<int>(grpc::StatusCode::NOT_FOUND));
}

// --- the optional settings at start-up ---

TEST(OptionalSettings, MalformedValuesStopTheStartUp) {
  NatsServer nats;
  struct Case {
    std::string name;
    std::string value;
    std::string line;
  };
  const Case cases[] = {
      {"SHUTDOWN_GRACE", "soon", R"(invalid SHUTDOWN_GRACE "soon": not a duration)"},
      {"SHUTDOWN_GRACE", "1m5", R"(invalid SHUTDOWN_GRACE "1m5": missing unit)"},
      {"SHUTDOWN_GRACE", "5d", R"(invalid SHUTDOWN_GRACE "5d": unknown unit "d")"},
      {"SHUTDOWN_GRACE", "-1s", R"(invalid SHUTDOWN_GRACE "-1s": must not be negative)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    ServiceProcess svc(nats.url(), {{c.name, c.value}});
    EXPECT_EQ(svc.WaitExit(10s), 1);
    const auto lines = svc.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(20), c.line);
    for (const auto& l : lines) EXPECT_EQ(l.find("gRPC listening"), std::string::npos) << l;
  }
}

// --- the bounded stop ---

// SHUTDOWN_GRACE bounds the wait for open calls after the stop request; a
// stop with nothing open, or whose calls end in time, does not wait for it.
TEST(ShutdownGrace, EndsOpenCallsWhenItRunsOut) {
  struct Case {
    const char* name;
    const char* grace;
    bool openStream;
    std::chrono::milliseconds clientEndsAfter;  // 0: the client keeps it open
    std::chrono::milliseconds minWait, maxWait;  // from the stop request to the exit
    std::string overLine;                        // "": the grace period does not run out
  };
  const Case cases[] = {
      {"open stream, grace runs out", "1s", true, 0ms, 1000ms, 5000ms,
       "shutdown grace period (1s) over: cancelling open calls"},
      {"open stream, grace in plain seconds", "0.5", true, 0ms, 500ms, 4500ms,
       "shutdown grace period (500ms) over: cancelling open calls"},
      {"stream ended by its client in time", "30s", true, 300ms, 300ms, 5000ms, ""},
      {"nothing open", "30s", false, 0ms, 0ms, 3000ms, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NatsServer nats;
    ServiceProcess svc(nats.url(), {{"SHUTDOWN_GRACE", c.grace}});
    ASSERT_TRUE(svc.WaitReady());
    auto stub = svc.NewStub();
    std::unique_ptr<StreamReader> stream;
    if (c.openStream) {
      stream = std::make_unique<StreamReader>(*stub, "graced");
      ASSERT_TRUE(svc.WaitForLine("subscribed: subject=\"graced\""));
    }
    const auto stopAt = std::chrono::steady_clock::now();
    svc.Signal(SIGTERM);
    if (c.clientEndsAfter > 0ms) {
      std::this_thread::sleep_for(c.clientEndsAfter);
      stream->Cancel();
    }
    EXPECT_EQ(svc.WaitExit(10s), 0);
    const auto waited = std::chrono::steady_clock::now() - stopAt;
    EXPECT_GE(waited, c.minWait);
    EXPECT_LE(waited, c.maxWait);
    const auto over = svc.WaitForLine("shutdown grace period", 0ms);
    EXPECT_EQ(over.has_value(), !c.overLine.empty());
    if (!c.overLine.empty()) {
      ASSERT_TRUE(over);
      EXPECT_EQ(over->substr(20), c.overLine);
      EXPECT_TRUE(stream->WaitDone(5s));
      EXPECT_TRUE(svc.WaitForLine("unsubscribed: subject=\"graced\" after 0 msgs", 0ms));
    }
  }
}

}  // namespace
