// Several instances side by side on one NATS: one client spreads its calls
// over them with gRPC's round-robin balancing. Queue groups share the work
// across instances; JETSTREAM_DEFAULT lets every instance take
// JetStreamPublish without a GetJetStream of its own.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "support/harness.h"
#include "support/nats_client.h"
#include "support/nats_server.h"
#include "support/stream_reader.h"

namespace {

using namespace std::chrono_literals;
using testsupport::In;
using testsupport::NatsServer;
using testsupport::ServiceProcess;
using testsupport::StreamReader;

testsupport::NatsServerOptions WithJetStream() {
  testsupport::NatsServerOptions opts;
  opts.jetstream = true;
  return opts;
}

bool HasLine(testsupport::Process& p, const std::string& needle) {
  for (const std::string& l : p.Lines()) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Strips "host:" down to the port of a service's loopback address.
std::string Port(const std::string& address) { return address.substr(address.rfind(':') + 1); }

class InstancesTest : public ::testing::Test {
 protected:
  InstancesTest()
      : nats_(WithJetStream()),
        a_(nats_.url(), {{"JETSTREAM_DEFAULT", "{}"}}),
        b_(nats_.url(), {{"JETSTREAM_DEFAULT", "{}"}}) {}

  void SetUp() override {
    ASSERT_TRUE(a_.WaitReady());
    ASSERT_TRUE(b_.WaitReady());
    // One channel over both instances, calls dealt out in turn.
    grpc::ChannelArguments args;
    args.SetLoadBalancingPolicyName("round_robin");
    const std::string target =
        "ipv4:127.0.0.1:" + Port(a_.address()) + ",127.0.0.1:" + Port(b_.address());
    balanced_ = nats::NATSService::NewStub(
        grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
  }

  NatsServer nats_;
  ServiceProcess a_, b_;
  std::unique_ptr<nats::NATSService::Stub> balanced_;
};

// A queue group with a member on each instance: every message reaches the
// group exactly once, and both members take a share.
TEST_F(InstancesTest, QueueGroupSpreadOverInstancesGetsEachMessageOnce) {
  nats::SubscribeRequest req;
  req.set_subject("work");
  req.set_queue("workers");
  // One member on each instance (the balancer might put both on one).
  auto stubA = a_.NewStub();
  auto stubB = b_.NewStub();
  StreamReader first(*stubA, req);
  StreamReader second(*stubB, req);
  ASSERT_TRUE(a_.WaitForLine("subscribed: subject=\"work\" queue=\"workers\""));
  ASSERT_TRUE(b_.WaitForLine("subscribed: subject=\"work\" queue=\"workers\""));

  constexpr int kMessages = 400;
  testsupport::NatsClient client(nats_.url());
  for (int i = 0; i < kMessages; ++i) client.Publish("work", std::to_string(i));
  client.Flush();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (first.Count() + second.Count() < kMessages &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // Nothing more comes: a duplicate would show as a count over the total.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(first.Count() + second.Count(), static_cast<size_t>(kMessages));

  std::map<std::string, int> seen;
  for (StreamReader* r : {&first, &second}) {
    for (const std::string& d : r->Data()) ++seen[d];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kMessages));
  for (const auto& [data, times] : seen) EXPECT_EQ(times, 1) << "message " << data;
  EXPECT_GT(first.Count(), 0u);
  EXPECT_GT(second.Count(), 0u);
}

// With JETSTREAM_DEFAULT both instances publish into the stream at once,
// and the stream numbers the messages without a gap.
TEST_F(InstancesTest, JetStreamPublishThroughEveryInstanceWithTheDefaultContext) {
  testsupport::NatsClient client(nats_.url());
  auto created = client.Request("$JS.API.STREAM.CREATE.ORDERS",
                                R"({"name":"ORDERS","subjects":["orders"],"storage":"memory"})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->data.find("\"error\""), std::string::npos) << created->data;

  // Half through the balanced channel, half alternating between the two
  // instances directly, so that each surely takes some.
  auto stubA = a_.NewStub();
  auto stubB = b_.NewStub();
  nats::NATSService::Stub* direct[] = {stubA.get(), stubB.get()};
  std::set<uint64_t> seqs;
  for (int i = 0; i < 20; ++i) {
    nats::NATSService::Stub* stub = i < 10 ? balanced_.get() : direct[i % 2];
    grpc::ClientContext ctx;
    ctx.set_deadline(In(10s));
    nats::JetStreamPublishRequest req;
    req.set_subject("orders");
    req.set_payload("order " + std::to_string(i));
    nats::JetStreamPublishResponse resp;
    const grpc::Status st = stub->JetStreamPublish(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_TRUE(resp.ok()) << "call " << i << ": " << resp.err();
    EXPECT_EQ(resp.stream(), "ORDERS");
    seqs.insert(resp.seq());
  }
  ASSERT_EQ(seqs.size(), 20u);
  EXPECT_EQ(*seqs.begin(), 1u);
  EXPECT_EQ(*seqs.rbegin(), 20u);
  // Each instance configured its default context at start-up.
  for (ServiceProcess* svc : {&a_, &b_}) {
    EXPECT_TRUE(HasLine(*svc, "JetStream context configured"));
  }
}

// Malformed options stop the start-up before anything is served.
TEST(JetStreamDefault, MalformedOptionsStopTheStartUp) {
  NatsServer nats;
  struct Case {
    const char* value;
    const char* line;
  };
  const Case cases[] = {
      {"domain=hub", R"(invalid JETSTREAM_DEFAULT "domain=hub": Unexpected token.)"},
      {R"({"domian":"hub"})",
       R"(invalid JETSTREAM_DEFAULT "{\"domian\":\"hub\"}": domian: Cannot find field.)"},
      {R"({"timeout":"soon"})",
       R"(invalid JETSTREAM_DEFAULT "{\"timeout\":\"soon\"}": (timeout): invalid value "soon" for type TYPE_DOUBLE)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ServiceProcess svc(nats.url(), {{"JETSTREAM_DEFAULT", c.value}});
    EXPECT_EQ(svc.WaitExit(10s), 1);
    const auto lines = svc.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(20), c.line);
  }
}

// Unset, nothing is configured: JetStreamPublish wants a GetJetStream first.
TEST(JetStreamDefault, UnsetMeansNoContext) {
  NatsServer nats(WithJetStream());
  ServiceProcess svc(nats.url());
  ASSERT_TRUE(svc.WaitReady());
  auto stub = svc.NewStub();
  grpc::ClientContext ctx;
  ctx.set_deadline(In(10s));
  nats::JetStreamPublishRequest req;
  req.set_subject("orders");
  nats::JetStreamPublishResponse resp;
  ASSERT_TRUE(stub->JetStreamPublish(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.err(), "JetStream not initialised \xE2\x80\x94 call GetJetStream first");
  EXPECT_FALSE(HasLine(svc, "JetStream context configured"));
}

}  // namespace
