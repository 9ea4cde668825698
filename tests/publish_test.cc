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

// The server closes a connection whose protocol line is longer than its
// maximum control line (4096 bytes of arguments by default), so such a
// message is refused here and the connection stays.
TEST_F(PublishTest, ProtocolLinesOverTheServersLimitAreRefusedAndTheConnectionStays) {
  RawSubscriber sub(nats_.port(), ">");
  struct Case {
    std::string name;
    std::string subject;
    std::string reply;
    std::string err;  // "" when accepted
  };
  const Case cases[] = {
      // "PUB " + 4094 + " 1": 4096 bytes of arguments, the most the server takes.
      {"at the limit", std::string(4094, 's'), "", ""},
      {"one byte over", std::string(4095, 's'), "",
       "nats: subject or reply too long: the protocol line would be 4097 bytes, the server "
       "accepts 4096"},
      {"5,000-byte subject", std::string(5000, 's'), "",
       "nats: subject or reply too long: the protocol line would be 5002 bytes, the server "
       "accepts 4096"},
      {"long reply", "short", std::string(5000, 'r'),
       "nats: subject or reply too long: the protocol line would be 5008 bytes, the server "
       "accepts 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Publish(Req(c.subject, "p", c.reply));
    EXPECT_EQ(resp.ok(), c.err.empty());
    EXPECT_EQ(resp.err(), c.err);
    if (c.err.empty()) {
      auto m = sub.Next();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->subject, c.subject);
    }
    // The connection is up and the next message goes through.
    EXPECT_TRUE(Publish(Req("after", "next")).ok());
    auto m = sub.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->subject, "after");
    EXPECT_TRUE(svc_.connection().IsConnected());
  }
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
  // The good names only, in ascending byte order, values cleaned.
  EXPECT_EQ(m->header,
            "NATS/1.0\r\nCrlf: one  two\r\nEmpty: \r\nPad: spaced\r\nX-Trace-Id: abc\r\n\r\n");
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
