// JetStream contexts and JetStreamPublish, against a real nats-server with
// JetStream and real gRPC clients over loopback. Streams are made by the
// test; where an answer must be shaped by hand, a plain NATS client of the
// test plays the stream and answers on the reply subject.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/jetstream_options.h"
#include "natslayer/jetstream.h"
#include "support/harness.h"
#include "support/nats_server.h"
#include "support/wire.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::InProcessService;
using testsupport::NatsClient;
using testsupport::NatsServer;
using testsupport::RawSubscriber;
using Clock = std::chrono::steady_clock;

// Error texts here are compared byte for byte with what the service returns, so any change to the
// service's wording has to be copied into these constants.
constexpr const char* kNotInitialised =
    "JetStream not initialised \xE2\x80\x94 call GetJetStream first";
constexpr const char* kStalled = "nats: stalled with too many outstanding async published messages";
constexpr const char* kNoResponders = "nats: no responders available for request";
constexpr const char* kInvalidAck = "nats: invalid jetstream publish response";
constexpr const char* kDisconnected = "nats: server is disconnected";
// Used wherever a NaN wait, timeout or TTL must behave like a non-positive one: it falls back to a
// default or adds no header.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The wait is in seconds, as the 0.25 s case in the ack-timeout test shows by taking at least 250
// ms. The payload defaults to a non-empty "x" so the publish is not refused for an empty body.
nats::JetStreamPublishRequest Req(const std::string& subject, double waitStall = 10,
                                  const std::string& payload = "x") {
  nats::JetStreamPublishRequest r;
  r.set_subject(subject);
  r.set_payload(payload);
  r.set_wait_stall(waitStall);
  return r;
}

// One JetStreamPublish on the callback client API, so that a test can keep
// thousands in flight. The destructor cancels a call still running and
// waits for it, so nothing outlives the test.
class Call {
 public:
  // The request is moved into the object because the async API keeps pointers to req_ and resp_
  // until the callback runs. A Call must therefore stay at one address once started, which is why
  // tests hold Calls through unique_ptr.
  explicit Call(nats::JetStreamPublishRequest req) : req_(std::move(req)) {}
  // The callback captures this. Destroying a running Call without cancelling it and waiting for it
  // would let the callback write into freed memory. A zero-length Wait only checks whether the
  // call has ended, so a finished call is not cancelled.
  ~Call() {
    if (started_ && !Wait(milliseconds(0))) {
      ctx_.TryCancel();
      Wait(seconds(60));
    }
  }

  // The default 60 s deadline is longer than any wait the tests ask for, so the service's own
  // timer decides the outcome unless a test passes a shorter deadline on purpose.
  void Start(nats::NATSService::Stub* stub,
             std::chrono::system_clock::time_point deadline = testsupport::In(seconds(60))) {
    ctx_.set_deadline(deadline);
    // started_ is set before the call is issued, so the destructor waits for a callback that may
    // already be running.
    started_ = true;
    startedAt_ = Clock::now();
    // The callback runs on a gRPC thread. Every field it writes is guarded by mu_ and read back
    // only through Wait, which takes the same lock.
    stub->async()->JetStreamPublish(&ctx_, &req_, &resp_, [this](grpc::Status s) {
      std::lock_guard<std::mutex> lock(mu_);
      status_ = std::move(s);
      endedAt_ = Clock::now();
      done_ = true;
      cv_.notify_all();
    });
  }

  // Returns true once the callback has run. With a zero timeout it just checks without blocking.
  bool Wait(Clock::duration timeout = seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  bool Done() { return Wait(milliseconds(0)); }

  grpc::ClientContext& ctx() { return ctx_; }
  // Valid once Wait() returned true.
  const grpc::Status& status() const { return status_; }
  const nats::JetStreamPublishResponse& resp() const { return resp_; }
  // Meaningful only after Wait returned true; it measures from Start to the callback, which is the
  // time the service took to answer.
  Clock::duration Elapsed() const { return endedAt_ - startedAt_; }

 private:
  nats::JetStreamPublishRequest req_;
  nats::JetStreamPublishResponse resp_;
  grpc::ClientContext ctx_;
  // A Call that was never started gets no callback, so the destructor must not wait for one.
  bool started_ = false;
  Clock::time_point startedAt_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  grpc::Status status_;
  Clock::time_point endedAt_;
};

// The header lines of a raw header block, without the version line and the
// closing empty line, sorted.
std::vector<std::string> HeaderLines(const std::string& block) {
  // Scanning starts at the first CRLF, so the version line before it is skipped. Every later CRLF
  // ends one line. For example, "NATS/1.0\r\nA: 1\r\n\r\n" gives pos 8 and next 14, so the line is
  // "A: 1". Then pos 14 and next 16 give an empty line, which is dropped. The search from 18 finds
  // nothing and the loop ends.
  std::vector<std::string> lines;
  size_t pos = block.find("\r\n");
  while (pos != std::string::npos) {
    const size_t next = block.find("\r\n", pos + 2);
    if (next == std::string::npos) break;
    std::string line = block.substr(pos + 2, next - pos - 2);
    if (!line.empty()) lines.push_back(std::move(line));
    pos = next;
  }
  // Sorting makes the comparison independent of the order in which the service writes its headers.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A label is exactly six ASCII letters or digits.
bool IsLabel(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    // The cast to unsigned char keeps isalnum defined for bytes above 127.
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "_INBOX.<context label>.<message label>" split into its two labels; both
// empty when the reply has another form.
std::pair<std::string, std::string> ReplyLabels(const std::string& reply) {
  constexpr std::string_view kInbox = "_INBOX.";
  // 13 is six label characters, a dot and six more. "_INBOX.abc123.XYZ789" is 20 long, which is 7
  // + 13, and has its dot at index 13, so it splits into "abc123" and "XYZ789".
  if (reply.size() != kInbox.size() + 13 || reply.compare(0, kInbox.size(), kInbox) != 0 ||
      reply[kInbox.size() + 6] != '.') {
    return {};
  }
  std::string ctxLabel = reply.substr(kInbox.size(), 6);
  std::string msgLabel = reply.substr(kInbox.size() + 7);
  if (!IsLabel(ctxLabel) || !IsLabel(msgLabel)) return {};
  return {ctxLabel, msgLabel};
}

// How many lines of `text` are the log line "YYYY/MM/DD HH:MM:SS <msg>".
size_t CountLogLines(const std::string& text, std::string_view msg) {
  // The line must be exactly the shape plus msg, so a line carrying other text, a level tag or a
  // trailing '\r' is not counted.
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";  // '0' stands for a digit
  size_t n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    // start moves past the newline before any check, so the continue below cannot revisit the same
    // line.
    start = end + 1;
    if (line.size() != kShape.size() + msg.size() || line.substr(kShape.size()) != msg) continue;
    bool shaped = true;
    for (size_t i = 0; i < kShape.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      if (kShape[i] == '0' ? !std::isdigit(c) : line[i] != kShape[i]) shaped = false;
    }
    if (shaped) ++n;
  }
  return n;
}

testsupport::NatsServerOptions WithJetStream() {
  testsupport::NatsServerOptions opts;
  opts.jetstream = true;
  return opts;
}

class JetStreamTest : public ::testing::Test {
 protected:
  // Members are built in declaration order. nats_ is declared first, so the server exists before
  // svc_ and client_ connect to its URL.
  JetStreamTest()
      : nats_(WithJetStream()), svc_(nats_.url()), stub_(svc_.NewStub()), client_(nats_.url()) {}

  // Creates a stream over `subjects` through the JetStream API.
  void CreateStream(const std::string& name, const std::string& subjects,
                    const std::string& storage = "memory") {
    // The JSON is built by concatenation. Callers pass subjects already quoted, as in
    // R"("orders.>")", and names must not need escaping.
    const std::string cfg = R"({"name":")" + name + R"(","subjects":[)" + subjects +
                            R"(],"storage":")" + storage + R"("})";
    auto reply = client_.Request("$JS.API.STREAM.CREATE." + name, cfg);
    ASSERT_TRUE(reply);
    // The server reports a failed create in an "error" field of its reply. ASSERT inside this void
    // helper only leaves the helper, so callers go on after a failed create.
    ASSERT_EQ(reply->data.find("\"error\""), std::string::npos) << reply->data;
  }

  // Each call makes the service build a new context that replaces the previous one, as the
  // reply-label tests show. EXPECT is used because an ASSERT cannot return a value.
  nats::JetStreamResponse GetJetStream(const nats::JetStreamOptions& opts = {}) {
    grpc::ClientContext ctx;
    ctx.set_deadline(testsupport::In(seconds(10)));
    nats::JetStreamResponse resp;
    grpc::Status st = stub_->GetJetStream(&ctx, opts, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }

  nats::JetStreamPublishResponse Publish(const nats::JetStreamPublishRequest& req) {
    grpc::ClientContext ctx;
    // 40 s exceeds the 30 s waits the tests use, so those calls end on the service's timer or on
    // an answer, not on this deadline.
    ctx.set_deadline(testsupport::In(seconds(40)));
    nats::JetStreamPublishResponse resp;
    grpc::Status st = stub_->JetStreamPublish(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }

  // Answers `reply` as a stream would, with `payload` and optional headers.
  void Answer(const std::string& reply, const std::string& payload,
              const std::map<std::string, std::string>& headers = {}) {
    // The answer carries no reply subject of its own. Flush makes sure the server has it before
    // the test goes on to wait for the call.
    client_.Publish(reply, payload, "", {headers.begin(), headers.end()});
    client_.Flush();
  }

  // The reply subject of the next message on `sub`; "" after `timeout`.
  std::string NextReply(NatsClient::Sub* sub, milliseconds timeout = milliseconds(5000)) {
    // An empty string stands for "nothing arrived", which callers check with ASSERT_NE.
    auto m = client_.Next(sub, timeout);
    return m ? m->reply : std::string();
  }

  NatsServer nats_;
  InProcessService svc_;
  std::unique_ptr<nats::NATSService::Stub> stub_;
  NatsClient client_;
};

// --- GetJetStream ----------------------------------------------------------

struct SettingsCase {
  std::string prefix;
  std::string domain;
  double timeout;
  std::string apiPrefix;
  std::string wantDomain;
  // The expected request wait of the context, in nanoseconds.
  int64_t waitNanos;
};

TEST_F(JetStreamTest, ContextSettingsFollowPrefixDomainAndTimeout) {
  // Rows cover the following. An empty prefix and domain give "$JS.API.". A prefix gains a
  // trailing dot unless it already has one, and is otherwise taken unchecked. A domain overrides
  // the prefix. A zero, negative or NaN timeout falls back to 5 s. 1e-10 s is 0.1 ns and truncates
  // to 0 rather than to the default. 2.000000001 must keep its last nanosecond, so the
  // seconds-to-nanoseconds conversion must not lose it to double rounding.
  const SettingsCase cases[] = {
      {"", "", 0, "$JS.API.", "", 5'000'000'000},
      {"tenant", "", 0, "tenant.", "", 5'000'000'000},
      {"tenant.", "", 0, "tenant.", "", 5'000'000'000},
      {"", "hub", 0, "$JS.hub.API.", "hub", 5'000'000'000},
      {"tenant", "hub", 0, "$JS.hub.API.", "hub", 5'000'000'000},
      {".", "", 0, ".", "", 5'000'000'000},
      {"a b.*", "", 0, "a b.*.", "", 5'000'000'000},
      {"", "", 1.5, "$JS.API.", "", 1'500'000'000},
      {"", "", -3, "$JS.API.", "", 5'000'000'000},
      {"", "", kNaN, "$JS.API.", "", 5'000'000'000},
      {"", "", 1e-10, "$JS.API.", "", 0},
      {"", "", 2.000000001, "$JS.API.", "", 2'000'000'001},
  };
  for (const auto& c : cases) {
    nats::JetStreamOptions req;
    req.set_prefix(c.prefix);
    req.set_domain(c.domain);
    req.set_timeout(c.timeout);
    // This checks the option conversion and the context directly, without a gRPC round trip.
    auto js = natslayer::JetStream::Create(svc_.connection(), bridge::JetStreamOptionsOf(req));
    // Labels each row in failure output; std::to_string prints NaN as "nan".
    const std::string row = c.prefix + "|" + c.domain + "|" + std::to_string(c.timeout);
    EXPECT_EQ(js->apiPrefix(), c.apiPrefix) << row;
    EXPECT_EQ(js->domain(), c.wantDomain) << row;
    EXPECT_EQ(js->requestWaitNanos(), c.waitNanos) << row;
  }
}

TEST_F(JetStreamTest, GetJetStreamAnswersOkLogsAndSendsNothing) {
  // Subscribing to ">" lets the test see every message the server passes on, including any the
  // service might send.
  RawSubscriber wire(nats_.port(), ">");
  testing::internal::CaptureStderr();
  nats::JetStreamOptions opts;
  opts.set_domain("hub");
  opts.set_timeout(2);
  auto first = GetJetStream(opts);
  // A default request follows the first one, so both a configured and a default context are built.
  auto second = GetJetStream();  // an equal or different request alike makes a fresh one
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(first.ok());
  EXPECT_EQ(first.err(), "");
  EXPECT_TRUE(second.ok());
  // One log line per GetJetStream, each with the timestamp shape CountLogLines checks.
  EXPECT_EQ(CountLogLines(log, "JetStream context configured"), 2u) << log;

  // Nothing went to the server: the first message it passes on is ours.
  client_.Publish("marker", "m");
  client_.Flush();
  auto m = wire.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subject, "marker");
}

TEST_F(JetStreamTest, GetJetStreamWorksWhileTheServerIsDown) {
  // The server is stopped and the test polls for up to 10 s until the connection reports
  // reconnecting. GetJetStream must still succeed, since building a context needs no request to
  // the server.
  nats_.Stop();
  const auto until = Clock::now() + seconds(10);
  while (!svc_.connection().IsReconnecting() && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  auto resp = GetJetStream();
  EXPECT_TRUE(resp.ok());
  EXPECT_EQ(resp.err(), "");
}

// --- JetStreamPublish: outcomes from a real stream ---------------------------

TEST_F(JetStreamTest, PublishBeforeGetJetStreamIsRefusedAndSendsNothing) {
  // The fixture's service starts with no context, so this publish must be refused before anything
  // reaches the server. The marker check below shows that.
  RawSubscriber wire(nats_.port(), ">");
  auto resp = Publish(Req("orders.new"));
  EXPECT_FALSE(resp.ok());
  EXPECT_EQ(resp.err(), kNotInitialised);
  EXPECT_EQ(resp.stream(), "");
  EXPECT_EQ(resp.seq(), 0u);
  client_.Publish("marker", "m");
  client_.Flush();
  auto m = wire.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subject, "marker");
}

TEST_F(JetStreamTest, AcknowledgedWithStreamAndIncreasingSequence) {
  // A fresh memory stream numbers messages from 1, so three acks must carry 1, 2 and 3 in order.
  CreateStream("ORDERS", R"("orders.>")");
  ASSERT_TRUE(GetJetStream().ok());
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    auto resp = Publish(Req("orders.new", 10, "payload " + std::to_string(seq)));
    EXPECT_TRUE(resp.ok()) << resp.err();
    EXPECT_EQ(resp.err(), "");
    EXPECT_EQ(resp.stream(), "ORDERS");
    EXPECT_EQ(resp.seq(), seq);
  }
}

TEST_F(JetStreamTest, ServerVerdictsArePassedOn) {
  CreateStream("ORDERS", R"("orders.>")");
  ASSERT_TRUE(GetJetStream().ok());

  auto expected = Req("orders.new");
  // Setting stream makes the service send the Nats-Expected-Stream header, as the header test
  // shows. The server checks it against the stream that owns the subject.
  expected.set_stream("ORDERS");
  auto ok = Publish(expected);
  EXPECT_TRUE(ok.ok()) << ok.err();
  EXPECT_EQ(ok.seq(), 1u);

  expected.set_stream("OTHER");
  // The server's refusal is passed on with "nats: " in front, and stream and seq stay empty on
  // failure.
  auto mismatch = Publish(expected);
  EXPECT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.err(), "nats: expected stream does not match");
  EXPECT_EQ(mismatch.stream(), "");
  EXPECT_EQ(mismatch.seq(), 0u);

  // A duplicate is acknowledged with the first one's sequence; the
  // duplicate flag is not passed on.
  auto dup = Req("orders.new");
  (*dup.mutable_headers())["Nats-Msg-Id"] = "order-7";
  // The refused mismatch stored nothing, so the first new message takes seq 2. The repeat with the
  // same Nats-Msg-Id gets 2 again, and a new id gets 3.
  auto d1 = Publish(dup);
  auto d2 = Publish(dup);
  EXPECT_TRUE(d1.ok()) << d1.err();
  EXPECT_TRUE(d2.ok()) << d2.err();
  EXPECT_EQ(d1.seq(), 2u);
  EXPECT_EQ(d2.seq(), 2u);
  EXPECT_EQ(d2.stream(), "ORDERS");
  (*dup.mutable_headers())["Nats-Msg-Id"] = "order-8";
  EXPECT_EQ(Publish(dup).seq(), 3u);
}

TEST_F(JetStreamTest, NoRespondersIsAnsweredBeforeTheTimer) {
  ASSERT_TRUE(GetJetStream().ok());
  const auto start = Clock::now();
  // No stream or subscriber matches, so the server's no-responders status ends the call well
  // before the 10 s wait.
  auto resp = Publish(Req("nobody.listens", 10));
  EXPECT_FALSE(resp.ok());
  EXPECT_EQ(resp.err(), kNoResponders);
  EXPECT_LT(Clock::now() - start, seconds(2));
}

TEST_F(JetStreamTest, RefusedPublishesGiveTheCorePublishTexts) {
  ASSERT_TRUE(GetJetStream().ok());
  EXPECT_EQ(Publish(Req("")).err(), "nats: invalid subject");
  EXPECT_EQ(Publish(Req("a b")).err(), "nats: invalid subject");
  // The test relies on 2 MiB being more than the maximum payload the server announces.
  EXPECT_EQ(Publish(Req("big", 10, std::string(2 * 1024 * 1024, 'p'))).err(),
            "nats: maximum payload exceeded");
  // A subject the server would close the connection for is refused here.
  const std::string tooLong = Publish(Req(std::string(5000, 's'), 10)).err();
  // rfind at position 0 tests that the text starts with this prefix. The length it reports after
  // the prefix is not checked.
  EXPECT_EQ(tooLong.rfind("nats: subject or reply too long: the protocol line would be ", 0), 0u)
      << tooLong;
  // The connection stayed: a stream still acknowledges.
  CreateStream("AFTER", R"("after.>")");
  auto resp = Publish(Req("after.x", 10));
  EXPECT_TRUE(resp.ok()) << resp.err();
  EXPECT_EQ(resp.stream(), "AFTER");
}

TEST_F(JetStreamTest, ClosedConnectionBeforeAndAfterTheAckSubscription) {
  CreateStream("ORDERS", R"("orders.>")");
  ASSERT_TRUE(GetJetStream().ok());
  // The first publish of a context sets up its reply subscription, so the next two publishes hit a
  // closed connection at different points.
  ASSERT_TRUE(Publish(Req("orders.new")).ok());  // this context now has its subscription
  svc_.connection().Close();
  EXPECT_EQ(Publish(Req("orders.new")).err(), "nats: connection closed");
  // A context built on the closed connection cannot subscribe. Both publishes get the same text,
  // so a failed subscription fails each publish alike.
  ASSERT_TRUE(GetJetStream().ok());  // a fresh context, even on a closed connection
  EXPECT_EQ(Publish(Req("orders.new")).err(), "nats: error creating async reply handler");
  EXPECT_EQ(Publish(Req("orders.new")).err(), "nats: error creating async reply handler");
}

// --- JetStreamPublish: waiting ----------------------------------------------

TEST_F(JetStreamTest, AckTimeoutWhenTheSubscriberNeverAnswers) {
  // A core subscription that never replies makes the server see a responder, so the call ends on
  // the ack timer rather than on no-responders.
  client_.SubscribeSync("silent.>");
  ASSERT_TRUE(GetJetStream().ok());
  auto start = Clock::now();
  auto resp = Publish(Req("silent.x", 0.25));
  auto took = Clock::now() - start;
  EXPECT_FALSE(resp.ok());
  EXPECT_EQ(resp.err(), "ack timeout");
  // The upper bound of 2 s allows scheduling slack but rules out falling back to a long default.
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, milliseconds(2000));

  // A positive wait below one nanosecond runs out at once.
  start = Clock::now();
  // 1e-10 s rounds to 0 ns, which runs out at once. Only zero, negative and NaN waits mean the
  // long default.
  EXPECT_EQ(Publish(Req("silent.x", 1e-10)).err(), "ack timeout");
  EXPECT_LT(Clock::now() - start, milliseconds(500));
}

TEST_F(JetStreamTest, NonPositiveWaitMeansTheLongDefault) {
  client_.SubscribeSync("silent.>");
  ASSERT_TRUE(GetJetStream().ok());
  std::vector<std::unique_ptr<Call>> calls;
  // None of the three may be answered within 1.5 s, because each falls back to the long default
  // wait.
  for (double wait : {0.0, -1.0, kNaN}) {
    calls.push_back(std::make_unique<Call>(Req("silent.x", wait)));
    calls.back()->Start(stub_.get());
  }
  std::this_thread::sleep_for(milliseconds(1500));
  for (auto& c : calls) EXPECT_FALSE(c->Done()) << "answered long before 30 s";
  // The destructors cancel them.
}

// Waits too long for the clock (past 2^63 ns) are unbounded rather than
// wrapped into the past: nothing answers them, not even "ack timeout", and
// the client's own deadline ends the call.
TEST_F(JetStreamTest, WaitsBeyondTheClocksRangeNeverRunOut) {
  // 9.3e9 s is 9.3e18 ns, above 2^63 (about 9.22e18). A wrapped deadline would lie in the past and
  // give an immediate "ack timeout", which these checks would catch.
  client_.SubscribeSync("silent.>");
  ASSERT_TRUE(GetJetStream().ok());
  const double waits[] = {9.3e9, 1e10, std::numeric_limits<double>::infinity()};
  std::vector<std::unique_ptr<Call>> calls;
  for (double wait : waits) {
    calls.push_back(std::make_unique<Call>(Req("silent.x", wait)));
    calls.back()->Start(stub_.get(), testsupport::In(seconds(1)));
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(waits[i]);
    ASSERT_TRUE(calls[i]->Wait(seconds(10)));
    EXPECT_EQ(calls[i]->status().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED)
        << "answered: " << calls[i]->resp().err();
    // 900 ms rather than 1 s allows for the difference between the system clock of the deadline
    // and the steady clock of Elapsed.
    EXPECT_GE(calls[i]->Elapsed(), milliseconds(900));
  }
}

TEST_F(JetStreamTest, AnswersAreReadAsPublishAcknowledgements) {
  NatsClient::Sub* stream = client_.SubscribeSync("fake.>");
  ASSERT_TRUE(GetJetStream().ok());
  struct Case {
    std::string payload;
    std::map<std::string, std::string> headers;
    bool ok;
    std::string stream;
    uint64_t seq;
    std::string err;
  };
  // Rows in order: the duplicate and domain fields are accepted and dropped, and the largest
  // uint64 seq is kept. An error object gives "nats: " plus its description, even next to a valid
  // stream and seq. Non-JSON, an array, a missing or empty stream, a negative seq and an empty
  // body are invalid. An empty body with Status 503 means no responders, but a valid body with
  // that header is still an ack.
  const Case cases[] = {
      {R"({"stream":"S","seq":5,"duplicate":true,"domain":"d"})", {}, true, "S", 5, ""},
      {R"({"stream":"S","seq":18446744073709551615})", {}, true, "S", 18446744073709551615u, ""},
      {R"({"error":{"code":400,"err_code":10060,"description":"boom here"}})",
       {},
       false,
       "",
       0,
       "nats: boom here"},
      {R"({"error":{"code":503,"description":"x"},"stream":"S","seq":1})",
       {},
       false,
       "",
       0,
       "nats: x"},
      {"not json", {}, false, "", 0, kInvalidAck},
      {"[]", {}, false, "", 0, kInvalidAck},
      {R"({"seq":1})", {}, false, "", 0, kInvalidAck},
      {R"({"stream":"","seq":1})", {}, false, "", 0, kInvalidAck},
      {R"({"stream":"S","seq":-1})", {}, false, "", 0, kInvalidAck},
      {"", {}, false, "", 0, kInvalidAck},
      {"", {{"Status", "503"}}, false, "", 0, kNoResponders},
      {R"({"stream":"S","seq":2})", {{"Status", "503"}}, true, "S", 2, ""},
  };
  for (const auto& c : cases) {
    // A fresh Call per row, whose reply subject is read from the test's own subscription acting as
    // the stream.
    Call call(Req("fake.order", 10));
    call.Start(stub_.get());
    const std::string reply = NextReply(stream);
    // ASSERT inside the loop ends the whole test, since a missing reply would leave the later rows
    // waiting for nothing.
    ASSERT_NE(reply, "") << c.payload;
    Answer(reply, c.payload, c.headers);
    ASSERT_TRUE(call.Wait()) << c.payload;
    EXPECT_TRUE(call.status().ok());
    EXPECT_EQ(call.resp().ok(), c.ok) << c.payload;
    EXPECT_EQ(call.resp().stream(), c.stream) << c.payload;
    EXPECT_EQ(call.resp().seq(), c.seq) << c.payload;
    EXPECT_EQ(call.resp().err(), c.err) << c.payload;
  }
}

TEST_F(JetStreamTest, AnswersToUnknownRepliesAreIgnored) {
  NatsClient::Sub* stream = client_.SubscribeSync("fake.>");
  ASSERT_TRUE(GetJetStream().ok());
  Call call(Req("fake.order", 10));
  call.Start(stub_.get());
  const std::string reply = NextReply(stream);
  // The context label is reused below to build subjects inside this context's inbox that are not
  // the real reply.
  const auto [ctxLabel, msgLabel] = ReplyLabels(reply);
  ASSERT_FALSE(ctxLabel.empty()) << reply;
  // Another message label, and a subject with no message label at all.
  Answer("_INBOX." + ctxLabel + "." + (msgLabel == "000000" ? "000001" : "000000"),
         R"({"stream":"WRONG","seq":1})");
  Answer("_INBOX." + ctxLabel, R"({"stream":"WRONG","seq":1})");
  // Neither wrong answer may end the call. Only the exact reply subject resolves it, which the
  // RIGHT/9 values then confirm.
  EXPECT_FALSE(call.Wait(milliseconds(300)));
  Answer(reply, R"({"stream":"RIGHT","seq":9})");
  ASSERT_TRUE(call.Wait());
  EXPECT_EQ(call.resp().stream(), "RIGHT");
  EXPECT_EQ(call.resp().seq(), 9u);
}

TEST_F(JetStreamTest, HeadersAsACoreSubscriberSeesThem) {
  RawSubscriber wire(nats_.port(), "hdr.>");
  ASSERT_TRUE(GetJetStream().ok());
  struct Case {
    double ttl;
    std::string stream;
    std::map<std::string, std::string> headers;
    std::vector<std::string> lines;  // sorted; empty means no header block at all
  };
  // TTLs are written with units: 90 s is "1m30s", 0.5 s is "500ms", 3600 s is "1h0m0s".
  // Sub-nanosecond, zero, negative and NaN TTLs add no header. The stream replaces a caller's
  // Nats-Expected-Stream header, while an empty stream leaves the caller's one in place. The last
  // row shows name matching is case-sensitive: "Nats-TTL" is replaced, but "nats-ttl" is kept as
  // given.
  const Case cases[] = {
      {90, "", {}, {"Nats-TTL: 1m30s"}},
      {0.5, "", {}, {"Nats-TTL: 500ms"}},
      {3600, "", {}, {"Nats-TTL: 1h0m0s"}},
      {1.5, "", {}, {"Nats-TTL: 1.5s"}},
      {1e-10, "", {}, {}},
      {0, "", {}, {}},
      {-1, "", {}, {}},
      {kNaN, "", {}, {}},
      {0, "ORDERS", {}, {"Nats-Expected-Stream: ORDERS"}},
      {0, "ORDERS", {{"Nats-Expected-Stream", "old"}}, {"Nats-Expected-Stream: ORDERS"}},
      {0, "", {{"Nats-Expected-Stream", "kept"}}, {"Nats-Expected-Stream: kept"}},
      {90,
       "S",
       {{"Nats-TTL", "5s"}, {"nats-ttl", "7s"}, {"X-Trace", "t1"}},
       {"Nats-Expected-Stream: S", "Nats-TTL: 1m30s", "X-Trace: t1", "nats-ttl: 7s"}},
  };
  for (const auto& c : cases) {
    // A 0.05 s wait keeps each row short; the raw subscriber is a responder that never answers.
    auto req = Req("hdr.x", 0.05, "body");
    req.set_msg_ttl(c.ttl);
    req.set_stream(c.stream);
    for (const auto& [k, v] : c.headers) (*req.mutable_headers())[k] = v;
    const std::string row = std::to_string(c.ttl) + "|" + c.stream;
    EXPECT_EQ(Publish(req).err(), "ack timeout") << row;  // a core subscriber never answers
    auto m = wire.Next();
    ASSERT_TRUE(m) << row;
    EXPECT_EQ(m->data, "body") << row;
    // Every publish carries an inbox-shaped reply subject, whatever its headers.
    EXPECT_FALSE(ReplyLabels(m->reply).first.empty()) << m->reply;
    // With no headers, the message must go out without an empty header block.
    EXPECT_EQ(m->hasHeader, !c.lines.empty()) << row;
    if (m->hasHeader) {
      EXPECT_EQ(HeaderLines(m->header), c.lines) << row;
    }
  }
}

TEST_F(JetStreamTest, ReplySubjectsShareTheContextLabelUntilReplaced) {
  RawSubscriber wire(nats_.port(), "hdr.>");
  ASSERT_TRUE(GetJetStream().ok());
  std::vector<std::pair<std::string, std::string>> labels;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Publish(Req("hdr.x", 0.01)).err(), "ack timeout");
    auto m = wire.Next();
    ASSERT_TRUE(m);
    labels.push_back(ReplyLabels(m->reply));
    ASSERT_FALSE(labels.back().first.empty()) << m->reply;
  }
  // All publishes of one context share its context label, and each gets its own message label.
  EXPECT_EQ(labels[0].first, labels[1].first);
  EXPECT_EQ(labels[1].first, labels[2].first);
  std::set<std::string> msgLabels{labels[0].second, labels[1].second, labels[2].second};
  EXPECT_EQ(msgLabels.size(), 3u);

  // A new context brings a new context label, so its inbox does not overlap with the old one.
  ASSERT_TRUE(GetJetStream().ok());
  EXPECT_EQ(Publish(Req("hdr.x", 0.01)).err(), "ack timeout");
  auto m = wire.Next();
  ASSERT_TRUE(m);
  EXPECT_NE(ReplyLabels(m->reply).first, labels[0].first);
}

TEST_F(JetStreamTest, ReplacedContextStillDeliversItsOutstandingAck) {
  NatsClient::Sub* stream = client_.SubscribeSync("fake.>");
  ASSERT_TRUE(GetJetStream().ok());
  Call old(Req("fake.a", 10));
  old.Start(stub_.get());
  const std::string oldReply = NextReply(stream);
  ASSERT_NE(oldReply, "");

  ASSERT_TRUE(GetJetStream().ok());
  Call fresh(Req("fake.b", 10));
  fresh.Start(stub_.get());
  const std::string freshReply = NextReply(stream);
  ASSERT_NE(freshReply, "");
  EXPECT_NE(ReplyLabels(oldReply).first, ReplyLabels(freshReply).first);

  // Answering the old reply after replacement still completes the old call, so a replaced context
  // keeps serving its outstanding entries.
  Answer(oldReply, R"({"stream":"OLD","seq":1})");
  Answer(freshReply, R"({"stream":"NEW","seq":2})");
  ASSERT_TRUE(old.Wait());
  ASSERT_TRUE(fresh.Wait());
  EXPECT_TRUE(old.resp().ok()) << old.resp().err();
  EXPECT_EQ(old.resp().stream(), "OLD");
  EXPECT_EQ(old.resp().seq(), 1u);
  EXPECT_EQ(fresh.resp().stream(), "NEW");
  EXPECT_EQ(fresh.resp().seq(), 2u);
}

TEST_F(JetStreamTest, ServerKilledWhileAcksAreOutstanding) {
  // File storage keeps message 1 across the restart, so the next ack from the same context must be
  // seq 2.
  CreateStream("ORDERS", R"("orders.>")", "file");
  client_.SubscribeSync("silent.>");
  ASSERT_TRUE(GetJetStream().ok());
  ASSERT_TRUE(Publish(Req("orders.new")).ok());
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(std::make_unique<Call>(Req("silent.x", 30)));
    calls.back()->Start(stub_.get());
  }
  std::this_thread::sleep_for(milliseconds(300));  // all are out and waiting
  // All 20 must still be waiting on their 30 s timers before the server goes away.
  for (auto& c : calls) ASSERT_FALSE(c->Done());

  const auto killed = Clock::now();
  nats_.Stop();
  for (auto& c : calls) {
    ASSERT_TRUE(c->Wait(seconds(5)));
    EXPECT_TRUE(c->status().ok());
    EXPECT_EQ(c->resp().err(), kDisconnected);
  }
  // Disconnection must end the waits within 3 s, not after their 30 s timers.
  EXPECT_LT(Clock::now() - killed, seconds(3));

  // Once the server is back, the same context publishes again.
  nats_.Restart();
  nats::JetStreamPublishResponse resp;
  const auto until = Clock::now() + seconds(20);
  // After a restart the connection needs time to come back. Each try waits 200 ms first and uses a
  // 2 s wait, for up to 20 s.
  do {
    std::this_thread::sleep_for(milliseconds(200));
    resp = Publish(Req("orders.new", 2));
  } while (!resp.ok() && Clock::now() < until);
  EXPECT_TRUE(resp.ok()) << resp.err();
  EXPECT_EQ(resp.stream(), "ORDERS");
  EXPECT_EQ(resp.seq(), 2u);
}

TEST_F(JetStreamTest, CancelledCallsEndAndTheServiceGoesOn) {
  CreateStream("ORDERS", R"("orders.>")");
  client_.SubscribeSync("silent.>");
  ASSERT_TRUE(GetJetStream().ok());

  Call byDeadline(Req("silent.x", 30));
  // The deadline ends this call at 300 ms while its 30 s wait is still running.
  byDeadline.Start(stub_.get(), testsupport::In(milliseconds(300)));
  ASSERT_TRUE(byDeadline.Wait(seconds(5)));
  EXPECT_EQ(byDeadline.status().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

  Call byClient(Req("silent.x", 30));
  byClient.Start(stub_.get());
  std::this_thread::sleep_for(milliseconds(200));
  byClient.ctx().TryCancel();
  ASSERT_TRUE(byClient.Wait(seconds(5)));
  EXPECT_EQ(byClient.status().error_code(), grpc::StatusCode::CANCELLED);

  auto resp = Publish(Req("orders.new"));
  EXPECT_TRUE(resp.ok()) << resp.err();

  // Both calls really ended on the server: a graceful stop finds nothing to
  // wait for (a waiting call would hold it up to 30 s).
  const auto start = Clock::now();
  // Shutdown waits for running handlers up to its deadline. Returning in under 2 s shows neither
  // ended call still holds a handler.
  svc_.grpcServer().Shutdown(std::chrono::system_clock::now() + seconds(20));
  EXPECT_LT(Clock::now() - start, seconds(2));
}

TEST_F(JetStreamTest, StallsPastFourThousandOutstandingAndResumesOnAnswers) {
  NatsClient::Sub* silent = client_.SubscribeSync("silent.>");
  ASSERT_TRUE(GetJetStream().ok());
  // 4000 publishes that nobody answers: each call gives up after its wait,
  // but its entry stays outstanding.
  std::vector<std::unique_ptr<Call>> calls;
  // Each of the 4000 gives up after 0.5 s, yet its entry stays outstanding until an answer comes,
  // which keeps the table full.
  for (int i = 0; i < 4000; ++i) {
    calls.push_back(std::make_unique<Call>(Req("silent.x", 0.5)));
    calls.back()->Start(stub_.get());
  }
  std::vector<std::string> replies;
  for (int i = 0; i < 4000; ++i) {
    // The 60 s timeout allows for the time 4000 calls take to start and go out.
    replies.push_back(NextReply(silent, milliseconds(60000)));
    ASSERT_NE(replies.back(), "") << i;
  }
  for (auto& c : calls) {
    ASSERT_TRUE(c->Wait(seconds(30)));
    EXPECT_EQ(c->resp().err(), "ack timeout");
  }

  // The 4001st waits 200 ms for room, then fails.
  Call stalled(Req("silent.x", 10));
  stalled.Start(stub_.get());
  ASSERT_TRUE(stalled.Wait(seconds(5)));
  EXPECT_EQ(stalled.resp().err(), kStalled);
  EXPECT_GE(stalled.Elapsed(), milliseconds(200));
  EXPECT_LT(stalled.Elapsed(), milliseconds(3000));
  // The 200 ms check confirms that nothing reached the silent subscription.
  EXPECT_EQ(NextReply(silent, milliseconds(200)), "") << "a stalled publish never went out";

  // A held publish goes out as soon as answers leave fewer than 4000 in
  // the table, its own entry counted: 4000 + 1 need two answers. Late
  // answers to calls that timed out change nothing visible.
  Call resumed(Req("fake.x", 10));
  // The subscription is made before Start so the released message is caught.
  NatsClient::Sub* stream = client_.SubscribeSync("fake.>");
  resumed.Start(stub_.get());
  // The 50 ms pause lets the call be held before the answers arrive. 4000 plus its own entry is
  // 4001, and two answers bring the table to 3999, below 4000.
  std::this_thread::sleep_for(milliseconds(50));
  Answer(replies[0], R"({"stream":"LATE","seq":1})");
  Answer(replies[1], R"({"stream":"LATE","seq":2})");
  const std::string reply = NextReply(stream);
  ASSERT_NE(reply, "") << "the held publish was not released";
  Answer(reply, R"({"stream":"FAKE","seq":4001})");
  ASSERT_TRUE(resumed.Wait());
  EXPECT_TRUE(resumed.resp().ok()) << resumed.resp().err();
  EXPECT_EQ(resumed.resp().seq(), 4001u);

  // Room for many once the answers come.
  for (size_t i = 2; i < replies.size(); ++i) Answer(replies[i], R"({"stream":"LATE","seq":1})");
  std::this_thread::sleep_for(milliseconds(200));
  // No-responders instead of the stall text shows the publish went out.
  EXPECT_EQ(Publish(Req("nobody.listens")).err(), kNoResponders);
}

// --- The JetStream context of the NATS layer, without gRPC --------------------

// Records what one PublishAsync reports.
class Probe {
 public:
  // The returned callback captures this, so a Probe must outlive every report to it; tests hold
  // Probes by unique_ptr or on the stack. The latest PendingAck and error are stored, and each
  // report is counted.
  natslayer::JetStream::Published Published() {
    return [this](std::shared_ptr<natslayer::PendingAck> paf, std::string err) {
      std::lock_guard<std::mutex> lock(mu_);
      paf_ = std::move(paf);
      err_ = std::move(err);
      ++published_;
      cv_.notify_all();
    };
  }
  bool WaitPublished(Clock::duration timeout = seconds(5)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return published_ > 0; });
  }
  int published() {
    std::lock_guard<std::mutex> lock(mu_);
    return published_;
  }
  std::shared_ptr<natslayer::PendingAck> paf() {
    std::lock_guard<std::mutex> lock(mu_);
    return paf_;
  }
  std::string err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int published_ = 0;
  std::shared_ptr<natslayer::PendingAck> paf_;
  std::string err_;
};

natslayer::JetStreamMsg Msg(const std::string& subject) {
  natslayer::JetStreamMsg m;
  m.subject = subject;
  m.data = "x";
  return m;
}

TEST_F(JetStreamTest, ContextHoldsAnOutcomeUntilAskedAndKeepsUnansweredEntries) {
  CreateStream("ORDERS", R"("orders.>")");
  NatsClient::Sub* stream = client_.SubscribeSync("fake.>");
  auto js = natslayer::JetStream::Create(svc_.connection(), {});

  Probe acked;
  js->PublishAsync(Msg("orders.new"), acked.Published());
  // The count is checked without waiting, so the callback must already have run inside
  // PublishAsync when the message went out.
  ASSERT_EQ(acked.published(), 1) << "published on the calling thread";
  ASSERT_TRUE(acked.paf());
  const auto until = Clock::now() + seconds(5);
  // Outstanding dropping to 0 means the ack arrived and its outcome is held by the PendingAck.
  while (js->Outstanding() != 0 && Clock::now() < until)
    std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(js->Outstanding(), 0u) << "the ack has arrived";
  std::thread::id ranOn;
  natslayer::PubAckResult got;
  // The outcome is already held, so OnOutcome runs the handler before returning, on this thread.
  acked.paf()->OnOutcome([&](const natslayer::PubAckResult& r) {
    ranOn = std::this_thread::get_id();
    got = r;
  });
  EXPECT_EQ(ranOn, std::this_thread::get_id()) << "a held outcome is handed over at once";
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.stream, "ORDERS");
  EXPECT_EQ(got.seq, 1u);

  // An entry whose caller gave up stays until its answer comes.
  Probe unanswered;
  // No outcome is ever asked for here. The entry must still count as outstanding until the stream
  // answers, then leave the table.
  js->PublishAsync(Msg("fake.x"), unanswered.Published());
  const std::string reply = NextReply(stream);
  ASSERT_NE(reply, "");
  EXPECT_EQ(js->Outstanding(), 1u);
  Answer(reply, R"({"stream":"S","seq":3})");
  const auto until2 = Clock::now() + seconds(5);
  while (js->Outstanding() != 0 && Clock::now() < until2)
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(js->Outstanding(), 0u);
}

TEST_F(JetStreamTest, ContextReleasesHeldPublishesOnlyBelowTheLimit) {
  NatsClient::Sub* silent = client_.SubscribeSync("silent.>");
  auto js = natslayer::JetStream::Create(svc_.connection(), {});
  std::vector<std::unique_ptr<Probe>> out;
  // Fills the table. Each PublishAsync sends at once and reports an empty error. The counts below
  // assume kMaxOutstanding is 4000.
  for (size_t i = 0; i < natslayer::JetStream::kMaxOutstanding; ++i) {
    out.push_back(std::make_unique<Probe>());
    js->PublishAsync(Msg("silent.x"), out.back()->Published());
    ASSERT_EQ(out.back()->err(), "");
  }
  std::vector<std::string> replies;
  for (size_t i = 0; i < natslayer::JetStream::kMaxOutstanding; ++i) {
    replies.push_back(NextReply(silent));
    ASSERT_NE(replies.back(), "");
  }

  // Two more are held; each counts in the table.
  Probe held1, held2;
  // Held publishes count in Outstanding (4000 + 2 = 4002) but have not reported yet.
  js->PublishAsync(Msg("silent.x"), held1.Published());
  js->PublishAsync(Msg("silent.x"), held2.Published());
  EXPECT_EQ(js->Outstanding(), 4002u);
  EXPECT_EQ(held1.published() + held2.published(), 0);

  // Two answers leave 4000: not fewer than the limit, so both stay held.
  Answer(replies[0], R"({"stream":"S","seq":1})");
  Answer(replies[1], R"({"stream":"S","seq":2})");
  auto until = Clock::now() + seconds(5);
  // Polls until the two answers are processed. 4000 is not below the limit, so nothing is
  // released.
  while (js->Outstanding() > 4000 && Clock::now() < until)
    std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(js->Outstanding(), 4000u);
  EXPECT_EQ(held1.published() + held2.published(), 0);

  // The third leaves 3999: both go out.
  Answer(replies[2], R"({"stream":"S","seq":3})");
  ASSERT_TRUE(held1.WaitPublished(milliseconds(150)));
  ASSERT_TRUE(held2.WaitPublished(milliseconds(150)));
  EXPECT_EQ(held1.err(), "");
  EXPECT_EQ(held2.err(), "");
  EXPECT_NE(NextReply(silent), "");
  EXPECT_NE(NextReply(silent), "");

  // Their stall timers were stopped: nothing more is reported.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(held1.published(), 1);
  EXPECT_EQ(held2.published(), 1);
  EXPECT_EQ(held1.err(), "");
}

// --- Stress: every race between outcomes, under the sanitizers ---------------

TEST_F(JetStreamTest, StressAcksTimeoutsCancellationsAndReplacement) {
  CreateStream("ORDERS", R"("orders.>")");
  client_.SubscribeSync("silent.>");
  ASSERT_TRUE(GetJetStream().ok());

  std::atomic<bool> stop{false};
  // Replaces the context every 3 ms, so publishes race with replacement while their entries are
  // outstanding.
  std::thread replacer([&] {
    auto stub = svc_.NewStub();
    while (!stop) {
      grpc::ClientContext ctx;
      nats::JetStreamResponse resp;
      EXPECT_TRUE(stub->GetJetStream(&ctx, nats::JetStreamOptions(), &resp).ok());
      std::this_thread::sleep_for(milliseconds(3));
    }
  });

  constexpr int kThreads = 8;
  constexpr int kPerThread = 60;
  std::atomic<int> acked{0}, timedOut{0}, cancelled{0}, noResponders{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      auto stub = svc_.NewStub();
      for (int i = 0; i < kPerThread; ++i) {
        grpc::ClientContext ctx;
        ctx.set_deadline(testsupport::In(seconds(20)));
        nats::JetStreamPublishRequest req;
        // (i + t) % 4 picks one of four outcomes, and the same expression below picks the matching
        // checks. The kinds are a real ack, a short wait that runs out, a client deadline of 1 to
        // 5 ms, and no responders.
        switch ((i + t) % 4) {
          case 0:
            req = Req("orders.new", 10);
            break;
          case 1:
            // i % 7 == 0 uses 1e-10 instead of 0, since a zero wait would mean the long default
            // and not an "ack timeout".
            req = Req("silent.x", i % 7 == 0 ? 1e-10 : 0.001 * (i % 7));
            break;
          case 2:
            req = Req("silent.x", 30);
            ctx.set_deadline(testsupport::In(milliseconds(1 + i % 5)));
            break;
          default:
            req = Req("nobody.x", 10);
            break;
        }
        nats::JetStreamPublishResponse resp;
        grpc::Status st = stub->JetStreamPublish(&ctx, req, &resp);
        switch ((i + t) % 4) {
          case 0:
            EXPECT_TRUE(st.ok());
            EXPECT_TRUE(resp.ok()) << resp.err();
            EXPECT_EQ(resp.stream(), "ORDERS");
            EXPECT_GT(resp.seq(), 0u);
            ++acked;
            break;
          case 1:
            EXPECT_TRUE(st.ok());
            EXPECT_EQ(resp.err(), "ack timeout");
            ++timedOut;
            break;
          case 2:
            EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
            ++cancelled;
            break;
          default:
            EXPECT_TRUE(st.ok());
            EXPECT_EQ(resp.err(), kNoResponders);
            ++noResponders;
            break;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  stop = true;
  replacer.join();
  // Every branch counts, so the sum shows each of the 480 calls returned.
  EXPECT_EQ(acked + timedOut + cancelled + noResponders, kThreads * kPerThread);

  // The service still answers promptly, and no call is left running.
  EXPECT_TRUE(Publish(Req("orders.new")).ok());
  const auto start = Clock::now();
  // A quick graceful shutdown shows no handler is left waiting after the races.
  svc_.grpcServer().Shutdown(std::chrono::system_clock::now() + seconds(30));
  EXPECT_LT(Clock::now() - start, seconds(3));
}

TEST_F(JetStreamTest, StressWithTheServerRestartingMidway) {
  CreateStream("ORDERS", R"("orders.>")", "file");
  client_.SubscribeSync("silent.>");
  ASSERT_TRUE(GetJetStream().ok());

  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      auto stub = svc_.NewStub();
      for (int i = 0; !stop; ++i) {
        grpc::ClientContext ctx;
        // Every third call gets a 5 ms deadline, the others 5 s. A silent wait of 0 (i % 4 == 0)
        // falls back to the long default, so such calls end on their deadline.
        ctx.set_deadline(std::chrono::system_clock::now() + milliseconds(i % 3 == 0 ? 5 : 5000));
        auto req = (i + t) % 2 == 0 ? Req("orders.new", 0.5) : Req("silent.x", 0.02 * (i % 4));
        nats::JetStreamPublishResponse resp;
        grpc::Status st = stub->JetStreamPublish(&ctx, req, &resp);
        if (st.ok()) {
          // Acknowledged, timed out, or a NATS-side failure while the server
          // goes and comes back (disconnected, no responders, JetStream's own
          // errors while it recovers).
          const bool known = resp.err().empty() || resp.err() == "ack timeout" ||
                             resp.err().rfind("nats: ", 0) == 0;
          EXPECT_TRUE(known) << resp.err();
          if (resp.ok()) {
            EXPECT_EQ(resp.stream(), "ORDERS");
          }
        } else {
          EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
        }
        // Thread 0 also replaces the context every tenth call, during the restart.
        if (t == 0 && i % 10 == 0) {
          grpc::ClientContext gctx;
          nats::JetStreamResponse g;
          EXPECT_TRUE(stub->GetJetStream(&gctx, nats::JetStreamOptions(), &g).ok());
        }
        ++done;
      }
    });
  }
  // The restart comes 700 ms into the load, and clients keep going for 3 s after it.
  std::this_thread::sleep_for(milliseconds(700));
  nats_.Restart();
  std::this_thread::sleep_for(milliseconds(3000));
  stop = true;
  for (auto& c : clients) c.join();
  EXPECT_GT(done.load(), 0);

  nats::JetStreamPublishResponse resp;
  const auto until = Clock::now() + seconds(20);
  // After the load stops, the service must recover and get an ack within 20 s.
  do {
    resp = Publish(Req("orders.new", 2));
    if (!resp.ok()) std::this_thread::sleep_for(milliseconds(200));
  } while (!resp.ok() && Clock::now() < until);
  EXPECT_TRUE(resp.ok()) << resp.err();
}

}  // namespace
