// Publish over real gRPC into a real nats-server, checked on the wire.
#include <gtest/gtest.h>

#include <thread>

#include "support/harness.h"
#include "support/nats_server.h"
#include "support/wire.h"

namespace {

using testsupport::FakeNatsServer;
using testsupport::InProcessService;
using testsupport::NatsServer;
using testsupport::RawSubscriber;

class PublishTest : public ::testing::Test {
 protected:
  PublishTest()
      : nats_(testsupport::NatsServerOptions{.config = "max_payload: 1048576"}),
        svc_(nats_.url()),
        stub_(svc_.NewStub()) {}

  nats::PublishResponse Publish(const nats::PublishRequest& req) {
    grpc::ClientContext ctx;
    ctx.set_deadline(testsupport::In(std::chrono::seconds(10)));
    nats::PublishResponse resp;
    grpc::Status st = stub_->Publish(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }

  static nats::PublishRequest Req(const std::string& subject, const std::string& payload = "",
                                  const std::string& reply = "") {
    nats::PublishRequest r;
    r.set_subject(subject);
    r.set_payload(payload);
    r.set_reply(reply);
    return r;
  }

  NatsServer nats_;
  InProcessService svc_;
  std::unique_ptr<nats::NATSService::Stub> stub_;
};

TEST_F(PublishTest, DeliversSubjectReplyAndPayload) {
  RawSubscriber sub(nats_.port(), "orders.>");
  std::string payload("bin\0ary\xFF", 8);
  auto resp = Publish(Req("orders.new", payload, "inbox.1"));
  EXPECT_TRUE(resp.ok());
  EXPECT_EQ(resp.err(), "");
  auto m = sub.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subject, "orders.new");
  EXPECT_EQ(m->reply, "inbox.1");
  EXPECT_EQ(m->data, payload);
  EXPECT_FALSE(m->hasHeader);
}

TEST_F(PublishTest, EmptyPayloadAndNoHeaderBlock) {
  RawSubscriber sub(nats_.port(), "e");
  EXPECT_EQ(Publish(Req("e")).err(), "");
  auto m = sub.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "");
  EXPECT_FALSE(m->hasHeader);
}

TEST_F(PublishTest, RefusesSubjectsThatWouldAlterTheProtocolLine) {
  RawSubscriber sub(nats_.port(), ">");
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a b", ""},
      {"a\tb", ""},
      {"a\r\nPUB evil 4\r\nboom", ""},
      {"ok", "r\tx"},
      {"ok", "r x"},
      {"ok", "r\nPUB evil 1"},
  };
  for (const auto& [subject, reply] : cases) {
    auto resp = Publish(Req(subject, "p", reply));
    EXPECT_FALSE(resp.ok()) << subject << "/" << reply;
    EXPECT_EQ(resp.err(), "nats: invalid subject") << subject << "/" << reply;
  }
  // Nothing reached the server: the next message seen is the marker.
  EXPECT_TRUE(Publish(Req("marker")).ok());
  auto m = sub.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subject, "marker");
}

TEST_F(PublishTest, WildcardsAndEmptyTokensPassThrough) {
  EXPECT_TRUE(Publish(Req("a..b")).ok());
  EXPECT_TRUE(Publish(Req("a.*")).ok());
}

TEST_F(PublishTest, HeaderBlockKeepsCaseDropsBadNamesAndCleansValues) {
  RawSubscriber sub(nats_.port(), "h");
  auto req = Req("h", "body");
  auto& h = *req.mutable_headers();
  h["X-Trace-Id"] = "abc";
  h["bad key"] = "dropped";
  h["bad:key"] = "dropped";
  h["caf\xC3\xA9"] = "dropped";
  h["Evil\r\nPUB x 1"] = "dropped";
  h["Crlf"] = "one\r\ntwo";
  h["Pad"] = "  spaced\t";
  h["Empty"] = "";
  ASSERT_TRUE(Publish(req).ok());
  auto m = sub.Next();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->hasHeader);
  EXPECT_EQ(m->data, "body");
  EXPECT_EQ(m->header.rfind("NATS/1.0\r\n", 0), 0u);
  EXPECT_NE(m->header.find("\r\nX-Trace-Id: abc\r\n"), std::string::npos);
  EXPECT_NE(m->header.find("\r\nCrlf: one  two\r\n"), std::string::npos);
  EXPECT_NE(m->header.find("\r\nPad: spaced\r\n"), std::string::npos);
  EXPECT_NE(m->header.find("\r\nEmpty: \r\n"), std::string::npos);
  EXPECT_EQ(m->header.find("dropped"), std::string::npos);
  EXPECT_EQ(m->header.find("PUB"), std::string::npos);
  // Exactly the four good lines, the version line and the empty line.
  size_t lines = 0;
  for (size_t p = 0; (p = m->header.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
  EXPECT_EQ(lines, 6u);
}

TEST_F(PublishTest, AllNamesFilteredStillSendsAnEmptyHeaderBlock) {
  RawSubscriber sub(nats_.port(), "h");
  auto req = Req("h", "x");
  (*req.mutable_headers())["no good"] = "v";
  ASSERT_TRUE(Publish(req).ok());
  auto m = sub.Next();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->hasHeader);
  EXPECT_EQ(m->header, "NATS/1.0\r\n\r\n");
  EXPECT_EQ(m->data, "x");
}

TEST_F(PublishTest, MaximumPayloadCountsTheHeaderBlock) {
  const std::string payload(1048576, 'p');
  EXPECT_TRUE(Publish(Req("big", payload)).ok());  // equal to the maximum is accepted
  auto req = Req("big", payload);
  (*req.mutable_headers())["a"] = "b";  // adds an 18-byte header block
  auto resp = Publish(req);
  EXPECT_FALSE(resp.ok());
  EXPECT_EQ(resp.err(), "nats: maximum payload exceeded");
}

TEST_F(PublishTest, SequentialCallsArriveInOrder) {
  RawSubscriber sub(nats_.port(), "seq");
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Publish(Req("seq", std::to_string(i))).err(), "");
  for (int i = 0; i < 200; ++i) {
    auto m = sub.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, std::to_string(i));
  }
}

TEST_F(PublishTest, ClosedConnectionIsReported) {
  svc_.connection().Close();
  auto resp = Publish(Req("x"));
  EXPECT_FALSE(resp.ok());
  EXPECT_EQ(resp.err(), "nats: connection closed");
  // Subject checks come first.
  EXPECT_EQ(Publish(Req("")).err(), "nats: invalid subject");
}

TEST_F(PublishTest, ReconnectBufferFillsThenRefuses) {
  nats_.Stop();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!svc_.connection().IsReconnecting() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string chunk(64 * 1024, 'x');
  size_t accepted = 0;
  std::string err;
  for (int i = 0; i < 200; ++i) {
    auto resp = Publish(Req("buffered", chunk));
    if (!resp.ok()) {
      err = resp.err();
      break;
    }
    accepted += chunk.size();
  }
  EXPECT_EQ(err, "nats: outbound buffer limit exceeded");
  EXPECT_GE(accepted, 8u * 1024 * 1024 - 2 * chunk.size());
  EXPECT_LE(accepted, 8u * 1024 * 1024 + chunk.size());
}

TEST(PublishHeaderSupport, ServerWithoutHeadersRefusesOnlyHeaderMessages) {
  FakeNatsServer fake(FakeNatsServer::Info(/*headers=*/false));
  InProcessService svc(fake.url());
  auto stub = svc.NewStub();
  auto call = [&](bool withHeader) {
    nats::PublishRequest req;
    req.set_subject("s");
    if (withHeader) (*req.mutable_headers())["k"] = "v";
    grpc::ClientContext ctx;
    nats::PublishResponse resp;
    EXPECT_TRUE(stub->Publish(&ctx, req, &resp).ok());
    return resp;
  };
  EXPECT_TRUE(call(false).ok());
  auto resp = call(true);
  EXPECT_FALSE(resp.ok());
  EXPECT_EQ(resp.err(), "nats: headers not supported by this server");
  EXPECT_TRUE(fake.WaitForLine("PUB s 0"));
  for (const auto& l : fake.Lines()) EXPECT_EQ(l.find("HPUB"), std::string::npos) << l;
}

}  // namespace
