// Subscribe over real gRPC streams against a real nats-server (and, where a
// real server cannot produce the case, a scripted one), with the service's
// log lines and the NATS side's raw lines read from this process's stderr.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "bridge/delivery_queue.h"
#include "bridge/headers.h"
#include "bridge/message_encoder.h"
#include "common/quote.h"
#include "natslayer/received_header.h"
#include "support/harness.h"
#include "support/nats_server.h"
#include "support/stderr_capture.h"
#include "support/wire.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::FakeNatsServer;
using testsupport::InProcessService;
using testsupport::NatsClient;
using testsupport::NatsServer;
using testsupport::StderrCapture;

constexpr const char* kInvalidUtf8Status =
    "grpc: error while marshaling: string field contains invalid UTF-8";

nats::SubscribeRequest Req(const std::string& subject, const std::string& queue = "",
                           int maxMsgs = 0, int pendingMsgsLimit = 0) {
  nats::SubscribeRequest r;
  r.set_subject(subject);
  r.set_queue(queue);
  r.set_max_msgs(maxMsgs);
  r.set_pending_msgs_limit(pendingMsgsLimit);
  return r;
}

// The client side of one Subscribe call: a thread reads the stream into a
// list, unless paused (then the client stops reading and HTTP/2 flow control
// holds the server back). Bounded by the call's deadline; the destructor
// cancels.
class Stream {
 public:
  Stream(nats::NATSService::Stub& stub, const nats::SubscribeRequest& req,
         milliseconds deadline = seconds(60), bool paused = false)
      : paused_(paused) {
    ctx_.set_deadline(testsupport::In(deadline));
    reader_ = stub.Subscribe(&ctx_, req);
    thread_ = std::thread([this] { Read(); });
  }
  ~Stream() {
    ctx_.TryCancel();
    {
      std::lock_guard<std::mutex> lock(mu_);
      paused_ = false;
      cv_.notify_all();
    }
    thread_.join();
  }

  // The next message, or nullopt when none comes within `timeout`.
  std::optional<nats::Message> Next(milliseconds timeout = seconds(5)) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !msgs_.empty(); })) return std::nullopt;
    nats::Message m = std::move(msgs_.front());
    msgs_.pop_front();
    return m;
  }
  // The call's final status, or nullopt when it has not ended within `timeout`.
  std::optional<grpc::Status> Ended(milliseconds timeout = seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return status_.has_value(); })) return std::nullopt;
    return status_;
  }
  // Messages read so far and not taken with Next().
  size_t Pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return msgs_.size();
  }
  void Cancel() { ctx_.TryCancel(); }
  void Pause(bool paused) {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = paused;
    cv_.notify_all();
  }

 private:
  void Read() {
    nats::Message m;
    while (true) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !paused_; });
      }
      if (!reader_->Read(&m)) break;
      std::lock_guard<std::mutex> lock(mu_);
      msgs_.push_back(std::move(m));
      cv_.notify_all();
    }
    grpc::Status st = reader_->Finish();
    std::lock_guard<std::mutex> lock(mu_);
    status_ = st;
    cv_.notify_all();
  }

  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<nats::Message>> reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_;
  std::deque<nats::Message> msgs_;
  std::optional<grpc::Status> status_;
  std::thread thread_;
};

struct OutMsg {
  std::string subject;
  std::string data;
  std::string reply;
  std::vector<std::pair<std::string, std::string>> headers;  // added in order
};

OutMsg Out(std::string subject, std::string data, std::string reply = "",
           std::vector<std::pair<std::string, std::string>> headers = {}) {
  return OutMsg{std::move(subject), std::move(data), std::move(reply), std::move(headers)};
}

std::map<std::string, std::string> Map(const bridge::HeaderMap& m) {
  return std::map<std::string, std::string>(m.begin(), m.end());
}

std::string Subscribed(const std::string& subject, const std::string& queue = "") {
  return "subscribed: subject=" + common::Quote(subject) + " queue=" + common::Quote(queue);
}

std::string Unsubscribed(const std::string& subject, int count) {
  return "unsubscribed: subject=" + common::Quote(subject) + " after " + std::to_string(count) +
         " msgs";
}

std::string SlowConsumerLine(uint64_t cid, const std::string& subject) {
  return "nats: slow consumer, messages dropped on connection [" + std::to_string(cid) +
         "] for subscription on " + common::Quote(subject);
}

// A service in this process on a real nats-server, with a publisher of the
// test's own and the process's stderr captured.
class SubscribeTest : public ::testing::Test {
 protected:
  SubscribeTest() : svc_(nats_.url()), stub_(svc_.NewStub()), pub_(nats_.url()) {}

  // Opens a call and returns once the NATS server has its subscription: the
  // "subscribed" line is logged after the subscription is in the
  // connection's outbound buffer, and a flush's PONG comes after the server
  // has handled it.
  std::unique_ptr<Stream> Open(const nats::SubscribeRequest& req, bool paused = false,
                               milliseconds deadline = seconds(60),
                               nats::NATSService::Stub* stub = nullptr) {
    const std::string line = Subscribed(req.subject(), req.queue());
    const size_t before = log_.Matching(line).size();
    auto s = std::make_unique<Stream>(stub ? *stub : *stub_, req, deadline, paused);
    EXPECT_TRUE(log_.WaitForLines(line, before + 1)) << line;
    EXPECT_TRUE(svc_.connection().FlushSync(seconds(10)).ok());
    return s;
  }

  // A client on a connection of its own whose HTTP/2 windows never grow: once
  // it stops reading, the service's next write waits until it reads again.
  std::unique_ptr<nats::NATSService::Stub> RigidStub() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return nats::NATSService::NewStub(
        grpc::CreateCustomChannel(svc_.address(), grpc::InsecureChannelCredentials(), args));
  }

  // Messages larger than the HTTP/2 window, so that one write fills it.
  void Burst(const std::string& subject, int count) {
    const std::string big(256 * 1024, 'b');
    for (int i = 0; i < count; ++i) pub_.Publish(subject, big);
    pub_.Flush();
  }

  void Publish(const OutMsg& m) {
    pub_.Publish(m.subject, m.data, m.reply, m.headers);
    pub_.Flush();
  }

  grpc::Status Refused(const nats::SubscribeRequest& req) {
    Stream s(*stub_, req, seconds(10));
    auto st = s.Ended();
    EXPECT_TRUE(st.has_value());
    EXPECT_FALSE(s.Next(milliseconds(0)).has_value());
    return st.value_or(grpc::Status(grpc::StatusCode::UNKNOWN, "did not end"));
  }

  StderrCapture log_;
  NatsServer nats_;
  InProcessService svc_;
  std::unique_ptr<nats::NATSService::Stub> stub_;
  NatsClient pub_;
};

TEST_F(SubscribeTest, ForwardsSubjectReplyAndPayloadUnderAWildcard) {
  auto s = Open(Req("orders.>"));
  const std::string payload("bin\0ary\xFF", 8);
  Publish(Out("orders.new", payload, "inbox.1"));
  Publish(Out("orders.eu.paid", ""));
  auto m = s->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subject(), "orders.new");
  EXPECT_EQ(m->data(), payload);
  EXPECT_EQ(m->reply(), "inbox.1");
  EXPECT_TRUE(m->headers().empty());
  m = s->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subject(), "orders.eu.paid");
  EXPECT_EQ(m->data(), "");
  EXPECT_EQ(m->reply(), "");
  EXPECT_EQ(log_.Matching(Subscribed("orders.>")).size(), 1u);
}

TEST_F(SubscribeTest, ReceivesItsOwnServicesPublish) {
  auto s = Open(Req("echo"));
  nats::PublishRequest req;
  req.set_subject("echo");
  req.set_payload("hello");
  (*req.mutable_headers())["X-Trace-Id"] = "abc";
  grpc::ClientContext ctx;
  ctx.set_deadline(testsupport::In(seconds(10)));
  nats::PublishResponse resp;
  ASSERT_TRUE(stub_->Publish(&ctx, req, &resp).ok());
  ASSERT_TRUE(resp.ok()) << resp.err();
  auto m = s->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data(), "hello");
  ASSERT_EQ(m->headers().size(), 1u);
  EXPECT_EQ(m->headers().at("X-Trace-Id"), "abc");
}

// The response headers come once the server has the subscription: a client
// that waits for them and then publishes at once, on another NATS
// connection, gets its message every time, whatever the shape of the
// subscription.
TEST_F(SubscribeTest, ResponseHeadersSayTheSubscriptionIsInPlace) {
  struct Case {
    const char* name;
    std::string queue;
    int maxMsgs;
  };
  const Case cases[] = {
      {"plain", "", 0},
      {"queue group", "workers", 0},
      {"max_msgs", "", 1},
  };
  constexpr int kRounds = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kRounds; ++i) {
      const std::string subject = std::string("ready.") + c.name[0] + "." + std::to_string(i);
      grpc::ClientContext ctx;
      ctx.set_deadline(testsupport::In(seconds(10)));
      auto reader = stub_->Subscribe(&ctx, Req(subject, c.queue, c.maxMsgs));
      reader->WaitForInitialMetadata();  // returns at the deadline at the latest
      pub_.Publish(subject, "m");
      nats::Message m;
      ASSERT_TRUE(reader->Read(&m)) << "round " << i << ": " << reader->Finish().error_message();
      EXPECT_EQ(m.data(), "m");
      ctx.TryCancel();
      reader->Finish();
    }
  }
}

TEST_F(SubscribeTest, HeadersGiveTheFirstValueAndKeepTheirCase) {
  auto s = Open(Req("h"));
  Publish(Out("h", "1", "", {{"A", "1"}, {"A", "2"}, {"x-id", "lower"}, {"X-ID", "upper"}}));
  Publish(Out("h", "2"));
  auto m = s->Next();
  ASSERT_TRUE(m);
  const std::map<std::string, std::string> want = {
      {"A", "1"}, {"x-id", "lower"}, {"X-ID", "upper"}};
  EXPECT_EQ(Map(m->headers()), want);
  m = s->Next();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->headers().empty());  // a fresh map for every message
}

// NUL is an ordinary byte to NATS: subjects, replies and header values
// carry it through Publish and Subscribe unchanged.
TEST_F(SubscribeTest, NulBytesRoundTripThroughPublishAndSubscribe) {
  using namespace std::string_literals;
  auto s = Open(Req("nul.*"));
  nats::PublishRequest req;
  req.set_subject("nul.a\0b"s);
  req.set_reply("re\0ply"s);
  req.set_payload("da\0ta"s);
  (*req.mutable_headers())["K"] = "v\0w"s;
  grpc::ClientContext ctx;
  ctx.set_deadline(testsupport::In(seconds(10)));
  nats::PublishResponse resp;
  ASSERT_TRUE(stub_->Publish(&ctx, req, &resp).ok());
  ASSERT_TRUE(resp.ok()) << resp.err();
  auto m = s->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subject(), "nul.a\0b"s);
  EXPECT_EQ(m->reply(), "re\0ply"s);
  EXPECT_EQ(m->data(), "da\0ta"s);
  EXPECT_EQ(Map(m->headers()), (std::map<std::string, std::string>{{"K", "v\0w"s}}));
}

TEST_F(SubscribeTest, QueueGroupSharesWhilePlainSubscribersGetEach) {
  auto w1 = Open(Req("jobs", "workers"));
  auto w2 = Open(Req("jobs", "workers"));
  auto p1 = Open(Req("jobs"));
  auto p2 = Open(Req("jobs"));
  constexpr int kCount = 40;
  for (int i = 0; i < kCount; ++i) Publish(Out("jobs", std::to_string(i)));
  for (auto* p : {p1.get(), p2.get()}) {
    for (int i = 0; i < kCount; ++i) {
      auto m = p->Next();
      ASSERT_TRUE(m) << i;
      EXPECT_EQ(m->data(), std::to_string(i));
    }
  }
  std::multiset<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (seen.size() < kCount && std::chrono::steady_clock::now() < deadline) {
    for (auto* w : {w1.get(), w2.get()}) {
      if (auto m = w->Next(milliseconds(20))) seen.insert(m->data());
    }
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(seen.count(std::to_string(i)), 1u) << i;
  // Nothing more: each message went to one member only.
  EXPECT_FALSE(w1->Next(milliseconds(200)));
  EXPECT_FALSE(w2->Next(milliseconds(10)));
}

TEST_F(SubscribeTest, MaxMsgsEndsWithOkAfterExactlyThatManyInASteadyFlow) {
  auto s = Open(Req("steady", "", /*maxMsgs=*/3));
  std::atomic<bool> stop{false};
  std::thread flow([&] {
    for (int i = 0; !stop; ++i) {
      pub_.Publish("steady", std::to_string(i));
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  auto st = s->Ended();
  stop = true;
  flow.join();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok()) << st->error_message();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(s->Next(milliseconds(0))) << i;
  EXPECT_FALSE(s->Next(milliseconds(0)));
  EXPECT_TRUE(log_.Matching("unsubscribed: subject=\"steady\"").empty());
}

TEST_F(SubscribeTest, SubscribeFailuresAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string subject, queue, message;
  };
  const Case cases[] = {
      {"", "", R"(subscribe to "" failed: nats: invalid subject)"},
      {"a b", "", R"(subscribe to "a b" failed: nats: invalid subject)"},
      {"a\tb", "", R"(subscribe to "a\tb" failed: nats: invalid subject)"},
      {"a\r\nSUB x 9", "", R"(subscribe to "a\r\nSUB x 9" failed: nats: invalid subject)"},
      {"a..b", "", R"(subscribe to "a..b" failed: nats: invalid subject)"},
      {".a", "", R"(subscribe to ".a" failed: nats: invalid subject)"},
      {"a.", "", R"(subscribe to "a." failed: nats: invalid subject)"},
      {"", "bad queue", R"(subscribe to "" failed: nats: invalid subject)"},  // subject first
      {"ok", "bad queue", R"(subscribe to "ok" failed: nats: invalid queue name)"},
      {"ok", "q\tx", R"(subscribe to "ok" failed: nats: invalid queue name)"},
      {"ok", "q\nUNSUB 1", R"(subscribe to "ok" failed: nats: invalid queue name)"},
      // Longer protocol lines than the server takes (it would close the
      // connection): "SUB <subject> [queue] <sid>" with sid 1.
      {std::string(5000, 's'), "",
       "subscribe to \"" + std::string(5000, 's') +
           "\" failed: nats: subject or queue name too long: the protocol line would be 5002 "
           "bytes, the server accepts 4096"},
      {"ok", std::string(5000, 'q'),
       "subscribe to \"ok\" failed: nats: subject or queue name too long: the protocol line "
       "would be 5005 bytes, the server accepts 4096"},
  };
  for (const auto& c : cases) {
    grpc::Status st = Refused(Req(c.subject, c.queue));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << c.subject << "/" << c.queue;
    EXPECT_EQ(st.error_message(), c.message);
  }
  EXPECT_TRUE(log_.Matching("subscribed:").empty());
  EXPECT_TRUE(svc_.connection().IsConnected());
  // The service stays usable.
  auto s = Open(Req("after"));
  Publish(Out("after", "x"));
  EXPECT_TRUE(s->Next());
}

TEST_F(SubscribeTest, NegativePendingLimitIsAnInvalidArgument) {
  grpc::Status st = Refused(Req("neg", "", 0, -1));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(),
            "invalid pending_msgs_limit -1: must be 0 (for the default of 500000) or positive");
  EXPECT_TRUE(log_.Matching("subscribed:").empty());
  auto s = Open(Req("neg", "", 0, 1));
  Publish(Out("neg", "x"));
  EXPECT_TRUE(s->Next());
}

TEST_F(SubscribeTest, ClosedConnectionRefusesNewCallsAndLeavesOpenOnesOpen) {
  auto open = Open(Req("c"));
  svc_.connection().Close();
  grpc::Status st = Refused(Req("c2"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), R"(subscribe to "c2" failed: nats: connection closed)");
  // Subject checks still come first.
  EXPECT_EQ(Refused(Req("a..b")).error_message(),
            R"(subscribe to "a..b" failed: nats: invalid subject)");
  // The open call stays open until its client ends it.
  EXPECT_FALSE(open->Ended(milliseconds(300)));
  open->Cancel();
  EXPECT_TRUE(log_.WaitForLines(Unsubscribed("c", 0)));
  EXPECT_TRUE(open->Ended());
}

// A server (or account) limit on subscriptions refuses one subscription;
// the connection and every other call go on.
TEST(SubscriptionLimit, TheRefusedSubscriptionIsReportedAndNothingElseChanges) {
  StderrCapture log;
  NatsServer nats({.config = "max_subscriptions: 2"});
  InProcessService svc(nats.url());
  auto stub = svc.NewStub();
  NatsClient pub(nats.url());
  Stream first(*stub, Req("lim.1"));
  Stream second(*stub, Req("lim.2"));
  ASSERT_TRUE(log.WaitForLines("subscribed: ", 2));
  Stream third(*stub, Req("lim.3"));
  const std::string line = "nats: server maximum subscriptions exceeded on connection [" +
                           std::to_string(svc.connection().ClientId()) + "]";
  ASSERT_TRUE(log.WaitForLines(line)) << line;
  // The third call stays open; the others and Publish keep working.
  EXPECT_FALSE(third.Ended(milliseconds(300)));
  pub.Publish("lim.1", "a");
  pub.Publish("lim.2", "b");
  pub.Flush();
  auto a = first.Next();
  auto b = second.Next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data(), "a");
  EXPECT_EQ(b->data(), "b");
  EXPECT_TRUE(svc.connection().IsConnected());
  EXPECT_TRUE(log.Matching("disconnected").empty());
  third.Cancel();
  EXPECT_TRUE(log.WaitForLines(Unsubscribed("lim.3", 0)));
}

TEST(SubscribeDrain, DrainingConnectionRefusesNewCalls) {
  // A server that stops answering PINGs keeps a drain in its first phase,
  // which waits for the server to confirm the unsubscriptions.
  FakeNatsServer fake(FakeNatsServer::Info(/*headers=*/true));
  InProcessService svc(fake.url());
  auto stub = svc.NewStub();
  fake.SetAnswerPings(false);
  svc.connection().Drain();
  ASSERT_TRUE(fake.WaitForLine("PING"));
  Stream s(*stub, Req("d"), seconds(10));
  auto st = s.Ended();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st->error_message(), R"(subscribe to "d" failed: nats: connection draining)");
}

TEST_F(SubscribeTest, CancelLogsTheCountAndUnsubscribes) {
  auto s = Open(Req("cancel.me"));
  Publish(Out("cancel.me", "1"));
  Publish(Out("cancel.me", "2"));
  ASSERT_TRUE(s->Next());
  ASSERT_TRUE(s->Next());
  s->Cancel();
  EXPECT_TRUE(log_.WaitForLines(Unsubscribed("cancel.me", 2)));
  auto st = s->Ended();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->error_code(), grpc::StatusCode::CANCELLED);
  // The subscription is gone from the server: a new call on the subject is
  // the only one that gets the next message.
  auto again = Open(Req("cancel.me"));
  Publish(Out("cancel.me", "3"));
  ASSERT_TRUE(again->Next());
  EXPECT_EQ(log_.Matching("unsubscribed: subject=\"cancel.me\"").size(), 1u);
  EXPECT_TRUE(log_.Matching("stream send error").empty());
}

TEST_F(SubscribeTest, InvalidUtf8EndsTheStreamWithInternal) {
  struct Case {
    const char* name;
    OutMsg bad;
    std::string raw;  // when set, sent as it is instead of `bad`
  };
  const std::string badName = "NATS/1.0\r\nK\xFE: v\r\n\r\n";
  const Case cases[] = {
      {"subject", Out("utf.\xFF", "x"), ""},
      {"reply", Out("utf.r", "x", "in\xC3(box"), ""},
      {"header value", Out("utf.v", "x", "", {{"K", "v\xFF"}}), ""},
      // Not a token either, so only a client that writes blocks by hand
      // sends it.
      {"header name",
       {},
       "HPUB utf.n " + std::to_string(badName.size()) + " " + std::to_string(badName.size() + 1) +
           "\r\n" + badName + "x\r\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto s = Open(Req("utf.>"));
    Publish(Out("utf.ok", "fine"));
    if (c.raw.empty()) {
      Publish(c.bad);
    } else {
      testsupport::RawPublish(nats_.port(), c.raw);
    }
    Publish(Out("utf.after", "never"));
    auto m = s->Next();
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->data(), "fine");
    auto st = s->Ended();
    ASSERT_TRUE(st) << c.name;
    EXPECT_EQ(st->error_code(), grpc::StatusCode::INTERNAL) << c.name;
    EXPECT_EQ(st->error_message(), kInvalidUtf8Status) << c.name;
    EXPECT_FALSE(s->Next(milliseconds(0))) << c.name;
    EXPECT_TRUE(log_.WaitForLines(
        std::string("stream send error: rpc error: code = Internal desc = ") + kInvalidUtf8Status,
        ++n))
        << c.name;
  }
  EXPECT_TRUE(log_.Matching("unsubscribed:").empty());
}

TEST_F(SubscribeTest, ReconnectionKeepsTheStreamAndTheRemainingCount) {
  auto plain = Open(Req("rc"));
  auto limited = Open(Req("rc", "", /*maxMsgs=*/3));
  Publish(Out("rc", "before"));
  ASSERT_TRUE(plain->Next());
  ASSERT_TRUE(limited->Next());

  nats_.Restart();
  auto connected = [](natslayer::Connection& nc) {
    auto deadline = std::chrono::steady_clock::now() + seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (nc.IsConnected() && nc.FlushSync(seconds(5)).ok()) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(connected(svc_.connection()));
  ASSERT_TRUE(connected(pub_.connection()));
  for (int i = 0; i < 4; ++i) Publish(Out("rc", "after" + std::to_string(i)));
  for (int i = 0; i < 4; ++i) {
    auto m = plain->Next();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->data(), "after" + std::to_string(i));
  }
  // Two more make three in all, then the limited call ends.
  auto st = limited->Ended();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok());
  EXPECT_EQ(limited->Pending(), 2u);
  EXPECT_FALSE(plain->Ended(milliseconds(0)));
}

// The client stops reading: sends wait under flow control, the queue fills,
// drops are reported once per run, other calls go on, and the waiting send
// fails when the client cancels.
TEST_F(SubscribeTest, SlowConsumerDropsReportsOncePerRunAndHoldsNobodyUp) {
  const std::string line = SlowConsumerLine(svc_.connection().ClientId(), "slow");
  auto rigid = RigidStub();
  auto slow =
      Open(Req("slow", "", 0, /*pendingMsgsLimit=*/2), /*paused=*/true, seconds(60), rigid.get());
  auto fast = Open(Req("fast"));

  // A write that fills the window first, so that it is already waiting
  // when the burst comes: then two messages wait in the queue and the rest
  // of the burst is one run of drops.
  auto stall = [&] {
    Burst("slow", 1);
    std::this_thread::sleep_for(milliseconds(500));
  };
  stall();
  Burst("slow", 40);
  ASSERT_TRUE(log_.WaitForLines(line, 1));
  Publish(Out("fast", "on time"));
  auto m = fast->Next(seconds(2));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data(), "on time");
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(log_.Matching(line).size(), 1u);

  // Reading again empties the queue; the next burst is a new run.
  slow->Pause(false);
  int got = 0;
  while (slow->Next(milliseconds(500))) ++got;
  EXPECT_GE(got, 3);
  EXPECT_LT(got, 40);
  // The reader's Read() already under way takes one more message; after
  // that the client reads nothing.
  slow->Pause(true);
  Publish(Out("slow", "plug"));
  auto plug = slow->Next();
  ASSERT_TRUE(plug);
  EXPECT_EQ(plug->data(), "plug");
  stall();
  Burst("slow", 40);
  ASSERT_TRUE(log_.WaitForLines(line, 2));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(log_.Matching(line).size(), 2u);
  for (const auto& l : log_.Matching(line)) EXPECT_EQ(l, line);  // raw: no timestamp

  // The waiting send fails when the client gives up.
  slow->Cancel();
  EXPECT_TRUE(
      log_.WaitForLines("stream send error: rpc error: code = Canceled desc = context canceled"));
  EXPECT_TRUE(log_.Matching("unsubscribed: subject=\"slow\"").empty());
  EXPECT_FALSE(fast->Ended(milliseconds(0)));
}

TEST_F(SubscribeTest, DeadlineWhileASendWaitsIsASendError) {
  auto rigid = RigidStub();
  auto s = Open(Req("late", "", 0, 2), /*paused=*/true, /*deadline=*/seconds(2), rigid.get());
  Burst("late", 10);
  EXPECT_TRUE(log_.WaitForLines(
      "stream send error: rpc error: code = DeadlineExceeded desc = context deadline exceeded"));
  s->Pause(false);
  auto st = s->Ended();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(log_.Matching("unsubscribed: subject=\"late\"").empty());
}

// With drops, the connection reaches max_msgs (it counts what it delivered) before
// the call has sent that many. The call ends once the rest is sent instead of
// waiting for messages that cannot come.
TEST_F(SubscribeTest, MaxMsgsReachedWithDropsEndsOnceTheQueueIsSent) {
  auto rigid = RigidStub();
  auto s = Open(Req("md", "", /*maxMsgs=*/20, /*pendingMsgsLimit=*/1), /*paused=*/true, seconds(60),
                rigid.get());
  Burst("md", 20);
  ASSERT_TRUE(log_.WaitForLines(SlowConsumerLine(svc_.connection().ClientId(), "md")));
  s->Pause(false);
  auto st = s->Ended();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok()) << st->error_message();
  // What was written before the window closed, and the one queued.
  EXPECT_GE(s->Pending(), 2u);
  EXPECT_LT(s->Pending(), 20u);
  EXPECT_TRUE(log_.Matching("unsubscribed: subject=\"md\"").empty());
}

// Many calls opening, receiving and ending in every way at once while
// publishers run; run under the sanitizers.
TEST_F(SubscribeTest, ConcurrentStreamsStress) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> publishers;
  for (int p = 0; p < 2; ++p) {
    publishers.emplace_back([&, p] {
      NatsClient client(nats_.url());
      for (int i = 0; !stop; ++i) {
        client.Publish("st." + std::to_string((i + p) % 4), std::string(64 + i % 512, 'x'));
        if (i % 64 == 0) {
          // Paced, so that a new stream's first messages are not queued
          // behind seconds of backlog on slow (sanitizer) builds.
          client.Flush();
          std::this_thread::sleep_for(milliseconds(1));
        }
      }
    });
  }
  std::atomic<int> streams{0}, received{0};
  std::vector<std::thread> clients;
  const auto until = std::chrono::steady_clock::now() + seconds(4);
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(c));
      while (std::chrono::steady_clock::now() < until) {
        const int kind = static_cast<int>(rng() % 4);
        const std::string subject = kind == 0 ? "st.*" : "st." + std::to_string(rng() % 4);
        const std::string queue = kind == 1 ? "q" : "";
        const int maxMsgs = kind == 2 ? static_cast<int>(rng() % 20) : 0;
        const int limit = static_cast<int>(rng() % 3);  // 0 (default), 1, 2
        Stream s(*stub_, Req(subject, queue, maxMsgs, limit), seconds(20),
                 /*paused=*/rng() % 5 == 0);
        ++streams;
        const int reads = static_cast<int>(rng() % 30);
        for (int i = 0; i < reads; ++i) {
          if (!s.Next(milliseconds(50))) break;
          ++received;
        }
        if (rng() % 2 == 0) std::this_thread::sleep_for(milliseconds(rng() % 5));
        // The destructor cancels whatever is still open.
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  for (auto& t : publishers) t.join();
  EXPECT_GT(streams.load(), 20);
  EXPECT_GT(received.load(), 10);  // messages flowed (the sanitizers slow everything)
  // The service still serves.
  auto s = Open(Req("st.final"));
  Publish(Out("st.final", "x"));
  EXPECT_TRUE(s->Next());
}

// Wire-level behaviour against a scripted server: what goes out, and
// header blocks a real server would never pass on.
class SubscribeWireTest : public ::testing::Test {
 protected:
  SubscribeWireTest()
      : fake_(FakeNatsServer::Info(/*headers=*/true, 1048576, /*clientId=*/7)),
        svc_(fake_.url()),
        stub_(svc_.NewStub()) {}

  // Opens a call and returns the sid the client chose, from its SUB line.
  std::string Open(std::unique_ptr<Stream>* s, const nats::SubscribeRequest& req) {
    const size_t before = log_.Matching(Subscribed(req.subject())).size();
    *s = std::make_unique<Stream>(*stub_, req);
    EXPECT_TRUE(log_.WaitForLines(Subscribed(req.subject()), before + 1));
    auto sub = fake_.WaitForLine("SUB " + req.subject() + " ");
    if (!sub) {
      ADD_FAILURE() << "no SUB line";
      return "";
    }
    return sub->substr(sub->rfind(' ') + 1);
  }

  void SendHmsg(const std::string& subject, const std::string& sid, const std::string& block,
                const std::string& data) {
    fake_.Send("HMSG " + subject + " " + sid + " " + std::to_string(block.size()) + " " +
               std::to_string(block.size() + data.size()) + "\r\n" + block + data + "\r\n");
  }

  StderrCapture log_;
  FakeNatsServer fake_;
  InProcessService svc_;
  std::unique_ptr<nats::NATSService::Stub> stub_;
};

TEST_F(SubscribeWireTest, MaxMsgsSendsSubThenUnsubWithTheMaximum) {
  struct Case {
    int maxMsgs;
    std::string subject;
    bool serverCounts;  // an UNSUB with the maximum goes out
    bool limited;       // the stream ends after 3 of the 5 messages
  };
  // The server reads a maximum of 9 digits at most (given more, it drops the
  // subscription at once), so a larger one is counted here alone.
  const Case cases[] = {{3, "m3", true, true},
                        {0, "m0", false, false},
                        {-2, "mneg", false, false},
                        {999999999, "m9", true, false},
                        {1000000000, "m10", false, false},
                        {INT32_MAX, "mmax", false, false}};
  for (const auto& c : cases) {
    std::unique_ptr<Stream> s;
    const std::string sid = Open(&s, Req(c.subject, "", c.maxMsgs));
    ASSERT_FALSE(sid.empty());
    ASSERT_TRUE(svc_.connection().FlushSync(seconds(10)).ok());
    const auto lines = fake_.Lines();
    auto sub = std::find(lines.begin(), lines.end(), "SUB " + c.subject + " " + sid);
    ASSERT_NE(sub, lines.end()) << c.subject << ": " << testing::PrintToString(lines);
    const bool unsubMax = std::find_if(sub, lines.end(), [&](const std::string& l) {
                            return l.rfind("UNSUB " + sid + " ", 0) == 0;
                          }) != lines.end();
    EXPECT_EQ(unsubMax, c.serverCounts) << c.subject;
    if (c.serverCounts) {
      EXPECT_NE(std::find(sub, lines.end(), "UNSUB " + sid + " " + std::to_string(c.maxMsgs)),
                lines.end())
          << c.subject;
    }
    for (int i = 0; i < 5; ++i)
      fake_.Send("MSG " + c.subject + " " + sid + " 1\r\n" + std::to_string(i) + "\r\n");
    if (c.limited) {
      auto st = s->Ended();
      ASSERT_TRUE(st);
      EXPECT_TRUE(st->ok());
      EXPECT_EQ(s->Pending(), 3u);
      ASSERT_TRUE(svc_.connection().FlushSync(seconds(10)).ok());
      // The NATS side removed the subscription itself: no UNSUB without a maximum.
      const auto after = fake_.Lines();
      EXPECT_EQ(std::find(after.begin(), after.end(), "UNSUB " + sid), after.end());
    } else {
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(s->Next()) << i;
      s->Cancel();
      EXPECT_TRUE(fake_.WaitForLine("UNSUB " + sid));
      EXPECT_TRUE(log_.WaitForLines(Unsubscribed(c.subject, 5)));
    }
  }
}

TEST_F(SubscribeWireTest, ReconnectionAsksForTheRemainingCount) {
  std::unique_ptr<Stream> s;
  const std::string sid = Open(&s, Req("rem", "", 3));
  ASSERT_TRUE(fake_.WaitForLine("UNSUB " + sid + " 3"));
  fake_.Send("MSG rem " + sid + " 1\r\na\r\n");
  ASSERT_TRUE(s->Next());
  fake_.DropClient();
  EXPECT_TRUE(fake_.WaitForLine("UNSUB " + sid + " 2", seconds(10)));
}

TEST_F(SubscribeWireTest, ReceivedHeaderBlocks) {
  struct Case {
    const char* name;
    std::string block;
    std::map<std::string, std::string> want;
    bool undecodable = false;
  };
  const Case cases[] = {
      {"inline status and description",
       "NATS/1.0 503 No Responders\r\n\r\n",
       {{"Status", "503"}, {"Description", "No Responders"}}},
      {"inline status only", "NATS/1.0 404\r\n\r\n", {{"Status", "404"}}},
      {"description trimmed",
       "NATS/1.0  408   Request Timeout  \r\n\r\n",
       {{"Status", "408"}, {"Description", "Request Timeout"}}},
      {"the block's own lines come first",
       "NATS/1.0 503 Inline\r\nStatus: own\r\nDescription: mine\r\nK: v\r\n\r\n",
       {{"Status", "own"}, {"Description", "mine"}, {"K", "v"}}},
      {"short status", "NATS/1.0 12\r\n\r\n", {{"Status", "12"}}},
      {"blank status", "NATS/1.0 \r\n\r\n", {}},
      {"first value, exact names",
       "NATS/1.0\r\nA: 1\r\nA: 2\r\nx-id: a\r\nX-ID: b\r\n\r\n",
       {{"A", "1"}, {"x-id", "a"}, {"X-ID", "b"}}},
      {"blanks after the colon only",
       "NATS/1.0\r\nB:  \t v  \r\n: skipped\r\nE :x\r\n\r\n",
       {{"B", "v  "}, {"E ", "x"}}},
      {"empty block", "NATS/1.0\r\n\r\n", {}},
      {"not NATS/1.0", "HTTP/1.0\r\nA: 1\r\n\r\n", {}, true},
      {"line without colon", "NATS/1.0\r\nA: 1\r\nno colon\r\n\r\n", {}, true},
  };
  std::unique_ptr<Stream> s;
  const std::string sid = Open(&s, Req("hb"));
  int bad = 0;
  for (const auto& c : cases) {
    SendHmsg("hb", sid, c.block, "body");
    auto m = s->Next();
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->data(), "body") << c.name;
    EXPECT_EQ(Map(m->headers()), c.want) << c.name;
    if (c.undecodable) {
      // The line is written by the delivery thread; it may trail the message.
      ++bad;
      EXPECT_TRUE(
          log_.WaitForLines("nats: message could not decode headers", static_cast<size_t>(bad)))
          << c.name;
    }
    EXPECT_EQ(log_.Matching("nats: message could not decode headers").size(),
              static_cast<size_t>(bad))
        << c.name;
  }
  for (const auto& l : log_.Matching("nats: message could not decode headers")) {
    EXPECT_EQ(
        l, "nats: message could not decode headers on connection [7] for subscription on \"hb\"");
  }
}

// What the read loop hands on: the header block and the payload exactly as
// they came, with and without a reply, payload or header, and for a message
// far larger than one read.
TEST(ReceivedMessageTest, HeaderBlockAndPayloadArriveExactly) {
  FakeNatsServer fake_(FakeNatsServer::Info(/*headers=*/true));
  NatsClient client(fake_.url());
  auto* sub = client.SubscribeSync("lay");
  auto subLine = fake_.WaitForLine("SUB lay ");
  ASSERT_TRUE(subLine);
  const std::string sid = subLine->substr(subLine->rfind(' ') + 1);
  const std::string block = "NATS/1.0\r\nK: v\r\n\r\n";
  const std::string large(300000, 'L');
  fake_.Send("HMSG lay " + sid + " " + std::to_string(block.size()) + " " +
             std::to_string(block.size() + 3) + "\r\n" + block + "abc\r\n");
  fake_.Send("HMSG lay " + sid + " reply.to " + std::to_string(block.size()) + " " +
             std::to_string(block.size()) + "\r\n" + block + "\r\n");
  fake_.Send("MSG lay " + sid + " 3\r\nxyz\r\n");
  fake_.Send("MSG lay " + sid + " reply.to 0\r\n\r\n");
  fake_.Send("HMSG lay " + sid + " " + std::to_string(block.size()) + " " +
             std::to_string(block.size() + large.size()) + "\r\n" + block + large + "\r\n");
  struct Want {
    std::string reply;
    bool hasHeader;
    std::string data;
  };
  const Want want[] = {{"", true, "abc"},
                       {"reply.to", true, ""},
                       {"", false, "xyz"},
                       {"reply.to", false, ""},
                       {"", true, large}};
  for (const auto& w : want) {
    auto m = client.Next(sub);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->subject, "lay");
    EXPECT_EQ(m->reply, w.reply);
    EXPECT_EQ(m->hasHeader, w.hasHeader);
    EXPECT_EQ(m->header, w.hasHeader ? block : "");
    EXPECT_EQ(m->data.size(), w.data.size());
    EXPECT_TRUE(m->data == w.data);
  }
}

TEST(ReceivedHeaderTest, DecodeRules) {
  natslayer::ReceivedHeader out;
  EXPECT_EQ(natslayer::DecodeHeaderBlock("NATS/1.0 503\r\nStatus: own\r\n\r\n", &out),
            natslayer::HeaderDecode::kDecoded);
  const natslayer::ReceivedHeader want = {{"Status", "own"}, {"Status", "503"}};
  EXPECT_EQ(out, want);
  for (const char* bad : {"NATS/1.0", "NATS/1.0\r\nA: 1\r\n", "NATS/1.\r\n\r\n", "\r\n\r\n",
                          "NATS/1.0\r\nA\r\n\r\n"}) {
    EXPECT_EQ(natslayer::DecodeHeaderBlock(bad, &out), natslayer::HeaderDecode::kUndecodable)
        << common::Quote(bad);
    EXPECT_TRUE(out.empty());
  }
  // Two fields of one name reach the Message map as the first.
  bridge::HeaderMap map;
  map["stale"] = "from an earlier message";
  bridge::fromNATSHeader({{"A", "1"}, {"a", "x"}, {"A", "2"}}, &map);
  const std::map<std::string, std::string> first = {{"A", "1"}, {"a", "x"}};
  EXPECT_EQ(Map(map), first);
}

bridge::QueuedMsg TestMsg(const std::string& data) {
  bridge::QueuedMsg m;
  m.bytes = grpc::Slice(data);
  return m;
}

std::string Text(const std::optional<bridge::QueuedMsg>& m) {
  return m ? std::string(reinterpret_cast<const char*>(m->bytes.begin()), m->bytes.size())
           : "<none>";
}

TEST(DeliveryQueueTest, BoundedFifoReportsTheFirstDropOfEachRun) {
  using Put = bridge::DeliveryQueue::Put;
  bridge::DeliveryQueue q(/*maxMsgs=*/2, /*maxBytes=*/1000);
  EXPECT_EQ(q.Push(TestMsg("1")), Put::kQueued);
  EXPECT_EQ(q.Push(TestMsg("2")), Put::kQueued);
  EXPECT_EQ(q.Push(TestMsg("3")), Put::kDroppedFirstOfRun);
  EXPECT_EQ(q.Push(TestMsg("4")), Put::kDropped);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(Text(q.Pop()), "1");
  EXPECT_EQ(q.Push(TestMsg("5")), Put::kQueued);  // ends the run
  EXPECT_EQ(q.Push(TestMsg("6")), Put::kDroppedFirstOfRun);
  EXPECT_EQ(Text(q.Pop()), "2");
  EXPECT_EQ(Text(q.Pop()), "5");
  EXPECT_FALSE(q.Pop());
  EXPECT_TRUE(q.empty());
}

TEST(DeliveryQueueTest, BytesAreBoundedToo) {
  using Put = bridge::DeliveryQueue::Put;
  bridge::DeliveryQueue q(/*maxMsgs=*/100, /*maxBytes=*/10);
  EXPECT_EQ(q.Push(TestMsg("aaaa")), Put::kQueued);
  EXPECT_EQ(q.Push(TestMsg("bbbbbb")), Put::kQueued);  // exactly 10
  EXPECT_EQ(q.bytes(), 10u);
  EXPECT_EQ(q.Push(TestMsg("c")), Put::kDroppedFirstOfRun);
  EXPECT_TRUE(q.WouldDrop(1));
  EXPECT_EQ(Text(q.Pop()), "aaaa");
  EXPECT_FALSE(q.WouldDrop(4));
  EXPECT_TRUE(q.WouldDrop(5));
  EXPECT_EQ(Text(q.Pop()), "bbbbbb");
  EXPECT_EQ(q.bytes(), 0u);
  // One message larger than the bound still goes through an empty queue,
  // so that no message size stops a stream for good.
  EXPECT_EQ(q.Push(TestMsg(std::string(50, 'x'))), Put::kQueued);
  EXPECT_EQ(q.Push(TestMsg("y")), Put::kDroppedFirstOfRun);
}

natslayer::MsgView View(std::string_view subject, std::string_view data = {},
                        std::string_view reply = {}) {
  natslayer::MsgView v;
  v.subject = subject;
  v.data = data;
  v.reply = reply;
  return v;
}

// The wire form built from the read loop's views decodes as the Message
// the API promises.
TEST(MessageEncoderTest, DecodesAsTheMessage) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string subject, data, reply;
    natslayer::ReceivedHeader fields;
    std::map<std::string, std::string> headers;
  };
  const Case cases[] = {
      {"bare", "s", "d", "", {}, {}},
      {"empty payload", "s", "", "r", {}, {}},
      {"binary payload", "s", "\0\xFF\x80"s, "", {}, {}},
      {"large payload", "s.big", std::string(300000, 'B'), "", {}, {}},
      {"first value of each name",
       "s",
       "x",
       "",
       {{"A", "1"}, {"a", "lower"}, {"A", "2"}, {"Empty", ""}},
       {{"A", "1"}, {"a", "lower"}, {"Empty", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Slice out;
    ASSERT_EQ(bridge::EncodeMessage(View(c.subject, c.data, c.reply), c.fields, &out),
              bridge::Encoded::kOk);
    nats::Message m;
    ASSERT_TRUE(m.ParseFromArray(out.begin(), static_cast<int>(out.size())));
    EXPECT_EQ(m.subject(), c.subject);
    EXPECT_EQ(m.reply(), c.reply);
    EXPECT_TRUE(m.data() == c.data);
    EXPECT_EQ(Map(m.headers()), c.headers);
    // Byte for byte what protobuf writes for the same message (map order
    // aside: one entry at most here).
    if (c.headers.size() <= 1) {
      EXPECT_EQ(out.size(), m.ByteSizeLong());
    }
  }
  // Many headers of one name: still the first.
  natslayer::ReceivedHeader many;
  std::vector<std::string> values;
  for (int i = 0; i < 100; ++i) values.push_back(std::to_string(i));
  for (const auto& v : values) many.emplace_back("N", v);
  grpc::Slice out;
  ASSERT_EQ(bridge::EncodeMessage(View("s"), many, &out), bridge::Encoded::kOk);
  nats::Message m;
  ASSERT_TRUE(m.ParseFromArray(out.begin(), static_cast<int>(out.size())));
  EXPECT_EQ(Map(m.headers()), (std::map<std::string, std::string>{{"N", "0"}}));
}

TEST(MessageEncoderTest, InvalidUtf8InAnyStringFieldIsRefused) {
  const std::string bad = "\xC3(";
  const std::pair<natslayer::MsgView, natslayer::ReceivedHeader> cases[] = {
      {View(bad), {}},
      {View("s", "", bad), {}},
      {View("s"), {{bad, "v"}}},
      {View("s"), {{"k", bad}}},
  };
  for (const auto& [view, fields] : cases) {
    grpc::Slice out;
    EXPECT_EQ(bridge::EncodeMessage(view, fields, &out), bridge::Encoded::kInvalidUtf8);
  }
  // A payload is bytes: anything goes.
  grpc::Slice out;
  EXPECT_EQ(bridge::EncodeMessage(View("s", bad), {}, &out), bridge::Encoded::kOk);
}

}  // namespace
