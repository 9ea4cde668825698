// Hostile requests against the natsbridge binary, over real gRPC, on a real
// nats-server with JetStream. For every field of every request, the values
// that break parsers, protocol lines and arithmetic (empty, 5,000 bytes,
// NUL, invalid UTF-8, control characters, extreme and non-finite numbers,
// 10,000 headers, a 1 MiB header value), each with the answer it must get.
// After every row the process is alive and a Subscribe plus Publish round
// trip through it still delivers, and its NATS connection has never been
// lost; when the test ends it stops gracefully and its stderr holds no
// sanitizer report (in the ASan/UBSan tree the binary is instrumented too).
// Then a seeded run of random requests drawn from the same values;
// NB_SEED=<seed> repeats one.
#include <google/protobuf/stubs/logging.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/quote.h"
#include "support/harness.h"
#include "support/nats_client.h"
#include "support/nats_server.h"

namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::In;
using Clock = std::chrono::steady_clock;
using Stub = nats::NATSService::Stub;
using Code = grpc::StatusCode;
using Headers = std::map<std::string, std::string>;

constexpr const char* kInvalidSubject = "nats: invalid subject";
constexpr const char* kMaxPayload = "nats: maximum payload exceeded";
constexpr const char* kStreamMismatch = "nats: expected stream does not match";
constexpr const char* kUnaryUtf8 =
    "grpc: error unmarshalling request: string field contains invalid UTF-8";
constexpr const char* kStreamUtf8 =
    "grpc: failed to unmarshal the received message: string field contains invalid UTF-8";
constexpr const char* kTooLarge = "grpc: received message larger than max (<n> vs. 4194304)";
constexpr const char* kStream = "HOSTILE";  // the test's stream, on js.>

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kHuge = std::numeric_limits<double>::max();
const double kTiny = std::numeric_limits<double>::denorm_min();
constexpr int32_t kMinInt = std::numeric_limits<int32_t>::min();
constexpr int32_t kMaxInt = std::numeric_limits<int32_t>::max();

// The values rows and the random run are made of.
const std::string k5000(5000, 'x');
const std::string kMiB(1 << 20, 'v');
const std::string kBadUtf8 = "\xC3(\xFF\xED\xA0\x80";  // cut sequence, stray byte, surrogate
// Control characters short of the protocol's separators (blank, tab, CR, LF).
const std::string kControl = "\x01\x02\x1b[31m\x7f";
const std::string kMultibyte = "\xC3\xBC\xE2\x82\xAC\xF0\x9D\x84\x9E";  // ü € 𝄞

std::string AllBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 256);
  return s;
}

// `n` headers with distinct token names.
Headers Many(int n) {
  Headers h;
  for (int i = 0; i < n; ++i) h["H" + std::to_string(i)] = "v" + std::to_string(i);
  return h;
}

// `n` headers whose names are not tokens, so none goes out.
Headers ManyUntokened(int n) {
  Headers h;
  for (int i = 0; i < n; ++i) h["bad name " + std::to_string(i)] = "v";
  return h;
}

std::string TooLong(const std::string& what, const std::string& bytes) {
  return "nats: " + what + " too long: the protocol line would be " + bytes +
         " bytes, the server accepts 4096";
}

// Whether `text` is `pattern` with each "<n>" standing for a run of digits.
bool Matches(std::string_view pattern, std::string_view text) {
  const size_t at = pattern.find("<n>");
  if (at == std::string_view::npos) return pattern == text;
  if (text.substr(0, at) != pattern.substr(0, at)) return false;
  size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return end > at && Matches(pattern.substr(at + 3), text.substr(end));
}

// A text short enough for a failure message.
std::string Brief(const std::string& s) {
  const std::string q = common::Quote(s.size() > 40 ? s.substr(0, 40) : s);
  return s.size() > 40 ? q + "...(" + std::to_string(s.size()) + " bytes)" : q;
}

nats::PublishRequest Pub(const std::string& subject, const std::string& payload = "p",
                         const std::string& reply = "", const Headers& headers = {}) {
  nats::PublishRequest r;
  r.set_subject(subject);
  r.set_payload(payload);
  r.set_reply(reply);
  r.mutable_headers()->insert(headers.begin(), headers.end());
  return r;
}

nats::PublishRequest PubHeaders(const Headers& headers) {
  return Pub("hostile.h", "p", "", headers);
}

nats::JetStreamOptions Opts(const std::string& prefix, const std::string& domain = "",
                            double timeout = 0) {
  nats::JetStreamOptions o;
  o.set_prefix(prefix);
  o.set_domain(domain);
  o.set_timeout(timeout);
  return o;
}

nats::JetStreamOptions Timeout(double timeout) { return Opts("", "", timeout); }

nats::JetStreamPublishRequest Js(const std::string& subject, const std::string& payload = "p") {
  nats::JetStreamPublishRequest r;
  r.set_subject(subject);
  r.set_payload(payload);
  r.set_wait_stall(10);
  return r;
}

nats::JetStreamPublishRequest JsWait(double waitStall, const std::string& subject = "js.w") {
  auto r = Js(subject);
  r.set_wait_stall(waitStall);
  return r;
}

nats::JetStreamPublishRequest JsTtl(double ttl) {
  auto r = Js("js.ttl");
  r.set_msg_ttl(ttl);
  return r;
}

nats::JetStreamPublishRequest JsStream(const std::string& stream) {
  auto r = Js("js.s");
  r.set_stream(stream);
  return r;
}

nats::JetStreamPublishRequest JsHeaders(const Headers& headers) {
  auto r = Js("js.h");
  r.mutable_headers()->insert(headers.begin(), headers.end());
  return r;
}

nats::SubscribeRequest Sub(const std::string& subject, const std::string& queue = "",
                           int32_t maxMsgs = 0, int32_t pendingMsgs = 0, int32_t pendingBytes = 0) {
  nats::SubscribeRequest r;
  r.set_subject(subject);
  r.set_queue(queue);
  r.set_max_msgs(maxMsgs);
  r.set_pending_msgs_limit(pendingMsgs);
  r.set_pending_bytes_limit(pendingBytes);
  return r;
}

template <class Resp>
struct Answer {
  grpc::Status status;
  Resp resp;
};

// The status an unexpected end is reported with.
std::string Describe(const grpc::Status& st) {
  return std::to_string(st.error_code()) + " " + Brief(st.error_message());
}

// A Subscribe stream through the service, read on a thread of its own;
// open (the server has the subscription) when constructed.
class Echo {
 public:
  Echo(Stub& stub, const std::string& subject) {
    reader_ = stub.Subscribe(&ctx_, Sub(subject));
    reader_->WaitForInitialMetadata();
    thread_ = std::thread([this] {
      nats::Message m;
      while (reader_->Read(&m)) {
        std::lock_guard<std::mutex> lock(mu_);
        msgs_.push_back(std::move(m));
        cv_.notify_all();
      }
      grpc::Status st = reader_->Finish();
      std::lock_guard<std::mutex> lock(mu_);
      end_ = st;
      cv_.notify_all();
    });
  }
  ~Echo() {
    ctx_.TryCancel();
    thread_.join();
  }

  // The messages before the first one on `subject`, which is taken too;
  // nullopt when that one has not come within `timeout`.
  std::optional<std::vector<nats::Message>> Until(const std::string& subject,
                                                  milliseconds timeout = seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    auto marker = [&] {
      for (size_t i = 0; i < msgs_.size(); ++i) {
        if (msgs_[i].subject() == subject) return i;
      }
      return msgs_.size();
    };
    if (!cv_.wait_for(lock, timeout, [&] { return marker() < msgs_.size() || end_; })) {
      return std::nullopt;
    }
    const size_t at = marker();
    if (at == msgs_.size()) return std::nullopt;
    std::vector<nats::Message> before(std::make_move_iterator(msgs_.begin()),
                                      std::make_move_iterator(msgs_.begin() + at));
    msgs_.erase(msgs_.begin(), msgs_.begin() + at + 1);
    return before;
  }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<nats::Message>> reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<nats::Message> msgs_;   // guarded by mu_
  std::optional<grpc::Status> end_;  // guarded by mu_
  std::thread thread_;
};

testsupport::NatsServerOptions WithJetStream() {
  testsupport::NatsServerOptions opts;
  opts.jetstream = true;  // the default maximum payload: 1 MiB
  return opts;
}

// The service binary on a real nats-server, a client channel that may send
// past the service's request limit, and the test's own NATS client.
class HostileInputTest : public ::testing::Test {
 protected:
  HostileInputTest() : nats_(WithJetStream()), svc_(nats_.url()), client_(nats_.url()) {}

  void SetUp() override {
    ASSERT_TRUE(svc_.WaitReady(seconds(30))) << Tail();
    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(-1);
    stub_ = nats::NATSService::NewStub(
        grpc::CreateCustomChannel(svc_.address(), grpc::InsecureChannelCredentials(), args));
  }

  // Every call has ended by now, so nothing holds the graceful stop up.
  // The test's connection goes first: an idle one keeps the stop waiting
  // for gRPC's goodbye for seconds.
  void TearDown() override {
    stub_.reset();
    if (svc_.Running()) {
      svc_.Signal(SIGTERM);
      EXPECT_EQ(svc_.WaitExit(seconds(30)), std::optional<int>(0)) << "stopping the service";
    } else {
      svc_.WaitExit(seconds(1));
      ADD_FAILURE() << "the service died";
    }
    std::string bad;
    for (const auto& l : svc_.Lines()) {
      if (l.find("Sanitizer") != std::string::npos ||
          l.find("runtime error") != std::string::npos ||
          l.find("disconnected: ") != std::string::npos) {
        bad += l + "\n";
      }
    }
    EXPECT_EQ(bad, "") << "the service's stderr";
    if (HasFailure()) {
      std::fprintf(stderr, "--- the service's stderr, last lines:\n%s", Tail().c_str());
    }
  }

  std::string Tail(size_t n = 60) {
    const auto lines = svc_.Lines();
    std::string out;
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
      out += lines[i] + "\n";
    }
    return out;
  }

  // One unary call. Requests with invalid UTF-8 are sent as they are;
  // protobuf's complaint about them is kept quiet.
  template <class Req, class Resp>
  Answer<Resp> Call(grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                    const Req& req, milliseconds deadline = seconds(20)) {
    grpc::ClientContext ctx;
    ctx.set_deadline(In(deadline));
    Answer<Resp> a;
    google::protobuf::LogSilencer quiet;
    a.status = (stub_.get()->*method)(&ctx, req, &a.resp);
    return a;
  }

  // The stream HOSTILE on js.>, a subscriber on silent.> that never
  // answers, and the default JetStream context.
  void PrepareJetStream() {
    auto reply = client_.Request(
        std::string("$JS.API.STREAM.CREATE.") + kStream,
        R"({"name":")" + std::string(kStream) + R"(","subjects":["js.>"],"storage":"memory"})");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->data.find("\"error\""), std::string::npos) << reply->data;
    client_.SubscribeSync("silent.>");
    auto js = Call(&Stub::GetJetStream, nats::JetStreamOptions());
    ASSERT_TRUE(js.status.ok()) << Describe(js.status);
    ASSERT_TRUE(js.resp.ok()) << js.resp.err();
  }

  // The process is alive, and a Subscribe on `marker` gets what a Publish
  // through the service sends there, which takes the NATS connection.
  void ExpectStillServing(const std::string& marker) {
    ASSERT_TRUE(svc_.Running()) << "the service died";
    grpc::ClientContext ctx;
    ctx.set_deadline(In(seconds(20)));
    auto reader = stub_->Subscribe(&ctx, Sub(marker));
    reader->WaitForInitialMetadata();
    auto pub = Call(&Stub::Publish, Pub(marker, "ping"));
    ASSERT_TRUE(pub.status.ok()) << Describe(pub.status);
    ASSERT_TRUE(pub.resp.ok()) << pub.resp.err();
    nats::Message m;
    ASSERT_TRUE(reader->Read(&m)) << Describe(reader->Finish());
    EXPECT_EQ(m.subject(), marker);
    EXPECT_EQ(m.data(), "ping");
    ctx.TryCancel();
    EXPECT_EQ(reader->Finish().error_code(), Code::CANCELLED);
    // Nor was the connection lost and made again meanwhile.
    for (const auto& l : svc_.Lines()) {
      EXPECT_EQ(l.find("disconnected: "), std::string::npos) << l;
    }
  }

  std::string NextMarker() { return "alive." + std::to_string(++markers_); }

  // A JetStreamPublish into the stream is acknowledged with the next
  // sequence.
  void ExpectAcked(const nats::JetStreamPublishResponse& resp) {
    EXPECT_TRUE(resp.ok()) << resp.err();
    EXPECT_EQ(resp.err(), "");
    EXPECT_EQ(resp.stream(), kStream);
    EXPECT_EQ(resp.seq(), ++seq_);
  }

  testsupport::NatsServer nats_;
  testsupport::ServiceProcess svc_;
  testsupport::NatsClient client_;
  std::unique_ptr<Stub> stub_;
  int markers_ = 0;
  uint64_t seq_ = 0;  // the stream's last sequence
};

// --- Publish ----------------------------------------------------------------

// A row's answer: the status; with OK, `message` is the in-band error, and
// an empty one means published. Every "<n>" in `message` stands for digits.
struct PublishRow {
  std::string name;
  nats::PublishRequest req;
  Code code = Code::OK;
  std::string message = "";
  Headers delivered = {};  // the headers a subscriber gets with a published row
};

// Each row either reaches a subscriber of the service intact, or nothing of
// it reaches NATS.
TEST_F(HostileInputTest, PublishRows) {
  const PublishRow rows[] = {
      {"every field empty", nats::PublishRequest(), Code::OK, kInvalidSubject},
      {"subject: 5,000 bytes", Pub(k5000), Code::OK, TooLong("subject or reply", "5002")},
      {"subject: NUL", Pub("hostile.a\0b"s)},
      {"subject: control characters and multibyte", Pub("hostile." + kControl + kMultibyte)},
      {"subject: CR LF and a second PUB", Pub("hostile.a\r\nPUB hostile.b 1\r\nx"), Code::OK,
       kInvalidSubject},
      {"subject: invalid UTF-8", Pub("hostile." + kBadUtf8), Code::INTERNAL, kUnaryUtf8},
      {"payload: empty", Pub("hostile.p", "")},
      {"payload: 5,000 bytes of every value", Pub("hostile.p", AllBytes(5000))},
      {"payload: one byte over the server's maximum", Pub("hostile.p", std::string(1048577, 'p')),
       Code::OK, kMaxPayload},
      {"payload: over the request limit", Pub("hostile.p", std::string(4194304, 'p')),
       Code::RESOURCE_EXHAUSTED, kTooLarge},
      {"reply: 5,000 bytes", Pub("hostile.p", "p", k5000), Code::OK,
       TooLong("subject or reply", "5012")},
      {"reply: NUL and control characters", Pub("hostile.p", "p", "r\0"s + kControl)},
      {"reply: tab", Pub("hostile.p", "p", "r\tx"), Code::OK, kInvalidSubject},
      {"reply: invalid UTF-8", Pub("hostile.p", "p", kBadUtf8), Code::INTERNAL, kUnaryUtf8},
      {"headers: empty name and value", PubHeaders({{"", ""}})},
      {"headers: 10,000", PubHeaders(Many(10000)), Code::OK, "", Many(10000)},
      {"headers: 10,000 names that are not tokens", PubHeaders(ManyUntokened(10000))},
      {"headers: 5,000-byte name and value",
       PubHeaders({{std::string(5000, 'N'), k5000}}),
       Code::OK,
       "",
       {{std::string(5000, 'N'), k5000}}},
      {"headers: names with NUL, control characters, multibyte",
       PubHeaders({{"a\0b"s, "v"}, {"c" + kControl, "v"}, {"k" + kMultibyte, "v"}})},
      {"headers: value with NUL and control characters",
       PubHeaders({{"K", "v\0"s + kControl}}),
       Code::OK,
       "",
       {{"K", "v\0"s + kControl}}},
      {"headers: value with CR LF, a second header line and a body",
       PubHeaders({{"K", "v\r\nInjected: yes\r\n\r\nbody"}}),
       Code::OK,
       "",
       {{"K", "v  Injected: yes    body"}}},
      {"headers: 1 MiB value", PubHeaders({{"K", kMiB}}), Code::OK, kMaxPayload},
      {"headers: invalid UTF-8 name", PubHeaders({{kBadUtf8, "v"}}), Code::INTERNAL, kUnaryUtf8},
      {"headers: invalid UTF-8 value", PubHeaders({{"K", kBadUtf8}}), Code::INTERNAL, kUnaryUtf8},
  };
  Echo echo(*stub_, ">");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto a = Call(&Stub::Publish, row.req);
    ASSERT_EQ(a.status.error_code(), row.code) << Describe(a.status);
    const bool published = row.code == Code::OK && row.message.empty();
    if (row.code != Code::OK) {
      EXPECT_TRUE(Matches(row.message, a.status.error_message())) << a.status.error_message();
    } else {
      EXPECT_EQ(a.resp.ok(), published);
      EXPECT_TRUE(Matches(row.message, a.resp.err())) << a.resp.err();
    }
    const std::string marker = NextMarker();
    ASSERT_NO_FATAL_FAILURE(ExpectStillServing(marker));
    // What the row put on NATS comes before the marker.
    const auto seen = echo.Until(marker);
    ASSERT_TRUE(seen) << "the marker did not reach the stream on >";
    ASSERT_EQ(seen->size(), published ? 1u : 0u);
    if (published) {
      const nats::Message& m = seen->front();
      EXPECT_EQ(m.subject(), row.req.subject());
      EXPECT_EQ(m.reply(), row.req.reply());
      EXPECT_TRUE(m.data() == row.req.payload()) << m.data().size() << " bytes";
      const Headers got(m.headers().begin(), m.headers().end());
      EXPECT_TRUE(got == row.delivered) << got.size() << " headers";
    }
  }
}

// --- GetJetStream -------------------------------------------------------------

struct OptionsRow {
  std::string name;
  nats::JetStreamOptions req;
  Code code = Code::OK;
  std::string message = "";  // the status message when not OK
};

// Making a context never fails, whatever it is given; publishes on the
// context made (or on the old one, when the request did not decode) are
// still acknowledged.
TEST_F(HostileInputTest, GetJetStreamRows) {
  ASSERT_NO_FATAL_FAILURE(PrepareJetStream());
  const OptionsRow rows[] = {
      {"every field empty", nats::JetStreamOptions()},
      {"prefix: 5,000 bytes", Opts(k5000)},
      {"prefix: NUL, control characters, CR LF", Opts("a\0b"s + kControl + "\r\nPUB x 1\r\n")},
      {"prefix: invalid UTF-8", Opts(kBadUtf8), Code::INTERNAL, kUnaryUtf8},
      {"domain: 5,000 bytes", Opts("", k5000)},
      {"domain: NUL, control characters, CR LF", Opts("", "a\0b"s + kControl + "\r\nSUB > 1\r\n")},
      {"domain: invalid UTF-8", Opts("", kBadUtf8), Code::INTERNAL, kUnaryUtf8},
      {"timeout: NaN", Timeout(kNaN)},
      {"timeout: +Inf", Timeout(kInf)},
      {"timeout: -Inf", Timeout(-kInf)},
      {"timeout: largest double", Timeout(kHuge)},
      {"timeout: most negative double", Timeout(-kHuge)},
      {"timeout: smallest positive double", Timeout(kTiny)},
      {"timeout: -0", Timeout(-0.0)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto a = Call(&Stub::GetJetStream, row.req);
    ASSERT_EQ(a.status.error_code(), row.code) << Describe(a.status);
    if (row.code == Code::OK) {
      EXPECT_TRUE(a.resp.ok());
      EXPECT_EQ(a.resp.err(), "");
    } else {
      EXPECT_EQ(a.status.error_message(), row.message);
    }
    const auto acked = Call(&Stub::JetStreamPublish, Js("js.after"));
    ASSERT_TRUE(acked.status.ok()) << Describe(acked.status);
    ExpectAcked(acked.resp);
    ASSERT_NO_FATAL_FAILURE(ExpectStillServing(NextMarker()));
  }
}

// --- JetStreamPublish -----------------------------------------------------------

// With OK, `message` is the in-band error; an empty one means acknowledged
// by the stream.
struct JsRow {
  std::string name;
  nats::JetStreamPublishRequest req;
  Code code = Code::OK;
  std::string message = "";
};

TEST_F(HostileInputTest, JetStreamPublishRows) {
  ASSERT_NO_FATAL_FAILURE(PrepareJetStream());
  const JsRow rows[] = {
      {"every field empty", nats::JetStreamPublishRequest(), Code::OK, kInvalidSubject},
      {"subject: 5,000 bytes", Js(k5000), Code::OK, TooLong("subject or reply", "5023")},
      {"subject: NUL", Js("js.a\0b"s)},
      {"subject: control characters and multibyte", Js("js." + kControl + kMultibyte)},
      {"subject: CR LF and a second PUB", Js("js.a\r\nPUB js.b 1\r\nx"), Code::OK, kInvalidSubject},
      {"subject: invalid UTF-8", Js("js." + kBadUtf8), Code::INTERNAL, kUnaryUtf8},
      {"payload: empty", Js("js.p", "")},
      {"payload: 5,000 bytes of every value", Js("js.p", AllBytes(5000))},
      {"payload: one byte over the server's maximum", Js("js.p", std::string(1048577, 'p')),
       Code::OK, kMaxPayload},
      {"payload: over the request limit", Js("js.p", std::string(4194304, 'p')),
       Code::RESOURCE_EXHAUSTED, kTooLarge},
      {"wait_stall: NaN", JsWait(kNaN)},
      {"wait_stall: +Inf", JsWait(kInf)},
      {"wait_stall: -Inf", JsWait(-kInf)},
      {"wait_stall: largest double", JsWait(kHuge)},
      {"wait_stall: most negative double", JsWait(-kHuge)},
      {"wait_stall: -0", JsWait(-0.0)},
      // Below a nanosecond the wait is 0: it runs out before any answer.
      {"wait_stall: smallest positive double, nobody answers", JsWait(kTiny, "silent.w"), Code::OK,
       "ack timeout"},
      {"msg_ttl: NaN", JsTtl(kNaN)},
      {"msg_ttl: +Inf", JsTtl(kInf)},
      {"msg_ttl: -Inf", JsTtl(-kInf)},
      {"msg_ttl: largest double", JsTtl(kHuge)},
      {"msg_ttl: most negative double", JsTtl(-kHuge)},
      {"msg_ttl: smallest positive double", JsTtl(kTiny)},
      {"stream: the stream's own name", JsStream(kStream)},
      {"stream: 5,000 bytes", JsStream(k5000), Code::OK, kStreamMismatch},
      {"stream: NUL", JsStream(kStream + "\0"s), Code::OK, kStreamMismatch},
      // Were the second line taken as a header of its own, the first
      // would be the stream's name and the publish acknowledged.
      {"stream: CR LF and a second header line", JsStream(kStream + "\r\nNats-Msg-Id: x"s),
       Code::OK, kStreamMismatch},
      {"stream: invalid UTF-8", JsStream(kBadUtf8), Code::INTERNAL, kUnaryUtf8},
      // JetStream's own bound on a header block, passed on.
      {"headers: 10,000", JsHeaders(Many(10000)), Code::OK,
       "nats: header size exceeds maximum allowed of 64k"},
      {"headers: 1,000", JsHeaders(Many(1000))},
      {"headers: names that are not tokens",
       JsHeaders({{"", "v"}, {"a b", "v"}, {"a\0b"s, "v"}, {"c" + kControl, "v"}})},
      {"headers: 1 MiB value", JsHeaders({{"K", kMiB}}), Code::OK, kMaxPayload},
      {"headers: invalid UTF-8 value", JsHeaders({{"K", kBadUtf8}}), Code::INTERNAL, kUnaryUtf8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto a = Call(&Stub::JetStreamPublish, row.req);
    ASSERT_EQ(a.status.error_code(), row.code) << Describe(a.status);
    if (row.code != Code::OK) {
      EXPECT_TRUE(Matches(row.message, a.status.error_message())) << a.status.error_message();
    } else if (row.message.empty()) {
      ExpectAcked(a.resp);
    } else {
      EXPECT_FALSE(a.resp.ok());
      EXPECT_EQ(a.resp.err(), row.message);
      EXPECT_EQ(a.resp.stream(), "");
      EXPECT_EQ(a.resp.seq(), 0u);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectStillServing(NextMarker()));
  }
  // The context goes on acknowledging in order.
  const auto acked = Call(&Stub::JetStreamPublish, Js("js.last"));
  ASSERT_TRUE(acked.status.ok()) << Describe(acked.status);
  ExpectAcked(acked.resp);
}

// --- Subscribe ------------------------------------------------------------------

// OK: the call opens, and what Publish sends on its subject reaches it;
// otherwise the call ends with that status and message, without a message.
struct SubscribeRow {
  std::string name;
  nats::SubscribeRequest req;
  Code code = Code::OK;
  std::string message = "";
  bool endsAfterOne = false;  // max_msgs 1: the call ends with OK after the message
};

TEST_F(HostileInputTest, SubscribeRows) {
  const std::string tooLong = TooLong("subject or queue name", "<n>");
  const SubscribeRow rows[] = {
      {"every field empty", nats::SubscribeRequest(), Code::INTERNAL,
       R"(subscribe to "" failed: nats: invalid subject)"},
      {"subject: 5,000 bytes", Sub(k5000), Code::INTERNAL,
       "subscribe to \"" + k5000 + "\" failed: " + tooLong},
      {"subject: NUL", Sub("hostile.a\0b"s)},
      {"subject: control characters and multibyte", Sub("hostile." + kControl + kMultibyte)},
      {"subject: CR LF and a second SUB", Sub("hostile.a\r\nSUB > 99"), Code::INTERNAL,
       R"(subscribe to "hostile.a\r\nSUB > 99" failed: nats: invalid subject)"},
      {"subject: invalid UTF-8", Sub("hostile." + kBadUtf8), Code::INTERNAL, kStreamUtf8},
      {"queue: 5,000 bytes", Sub("hostile.q", k5000), Code::INTERNAL,
       R"(subscribe to "hostile.q" failed: )" + tooLong},
      {"queue: NUL and control characters", Sub("hostile.q", "g\0"s + kControl)},
      {"queue: CR LF", Sub("hostile.q", "g\r\nUNSUB 1"), Code::INTERNAL,
       R"(subscribe to "hostile.q" failed: nats: invalid queue name)"},
      {"queue: invalid UTF-8", Sub("hostile.q", kBadUtf8), Code::INTERNAL, kStreamUtf8},
      {"max_msgs: most negative", Sub("hostile.m", "", kMinInt)},
      // As large as the field holds: still a maximum, not the end.
      {"max_msgs: largest", Sub("hostile.m", "", kMaxInt)},
      {"max_msgs 1 with queues of one message and one byte", Sub("hostile.m", "", 1, 1, 1),
       Code::OK, "", true},
      {"pending_msgs_limit: most negative", Sub("hostile.l", "", 0, kMinInt),
       Code::INVALID_ARGUMENT,
       "invalid pending_msgs_limit -2147483648: must be 0 (for the default of 500000) or "
       "positive"},
      {"pending_msgs_limit: largest", Sub("hostile.l", "", 0, kMaxInt)},
      {"pending_bytes_limit: most negative", Sub("hostile.b", "", 0, 0, kMinInt)},
      {"pending_bytes_limit: largest", Sub("hostile.b", "", 0, 0, kMaxInt)},
  };
  // Larger than a one-byte queue bound: it goes through an empty queue.
  const std::string payload = AllBytes(5000);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    grpc::ClientContext ctx;
    ctx.set_deadline(In(seconds(10)));
    std::unique_ptr<grpc::ClientReader<nats::Message>> reader;
    {
      google::protobuf::LogSilencer quiet;
      reader = stub_->Subscribe(&ctx, row.req);
    }
    reader->WaitForInitialMetadata();
    nats::Message m;
    if (row.code == Code::OK) {
      const auto pub = Call(&Stub::Publish, Pub(row.req.subject(), payload));
      ASSERT_TRUE(pub.status.ok()) << Describe(pub.status);
      ASSERT_TRUE(pub.resp.ok()) << pub.resp.err();
      ASSERT_TRUE(reader->Read(&m))
          << "nothing delivered; the call ended with " << Describe(reader->Finish());
      EXPECT_EQ(m.subject(), row.req.subject());
      EXPECT_TRUE(m.data() == payload);
      if (row.endsAfterOne) {
        EXPECT_FALSE(reader->Read(&m));
        const grpc::Status st = reader->Finish();
        EXPECT_TRUE(st.ok()) << Describe(st);
      } else {
        ctx.TryCancel();
        EXPECT_EQ(reader->Finish().error_code(), Code::CANCELLED);
      }
    } else {
      EXPECT_FALSE(reader->Read(&m)) << "a refused call delivered " << Brief(m.subject());
      const grpc::Status st = reader->Finish();
      EXPECT_EQ(st.error_code(), row.code) << Describe(st);
      EXPECT_TRUE(Matches(row.message, st.error_message())) << Brief(st.error_message());
    }
    ASSERT_NO_FATAL_FAILURE(ExpectStillServing(NextMarker()));
  }
}

// --- Random requests ---------------------------------------------------------------

constexpr int kRandomRequests = 500;
constexpr auto kRandomRunFor = seconds(20);
constexpr int kWorkers = 4;
// How long past its deadline a call may take to end on the client.
constexpr auto kDeadlineSlack = seconds(5);

// Random requests made of the hostile values, one generator per worker.
class RandomRequests {
 public:
  explicit RandomRequests(uint64_t seed) : rng_(seed) {}

  size_t Below(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool OneIn(size_t n) { return Below(n) == 0; }

  std::string Text() {
    switch (Below(14)) {
      case 0:
        return "";
      case 1:
        return k5000.substr(0, 4000 + Below(2000));
      case 2:
        return "rnd.a\0b"s;
      case 3:
        return "rnd." + kControl;
      case 4:
        return "rnd." + kBadUtf8;
      case 5:
        return "rnd.x\r\nPUB rnd.y 1\r\n";
      case 6:
        return "rnd." + kMultibyte;
      case 7:
        return Bytes(Below(48));
      case 8:
        return Pick<std::string>({"rnd.*", "rnd.>", ">", "*", "..", ".rnd", "a b", "\t"});
      default:
        return "rnd." + std::to_string(Below(4));
    }
  }

  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }

  std::string Payload() {
    switch (Below(50)) {
      case 0:
        return std::string(4194304, 'p');  // over the request limit
      case 1:
      case 2:
        return std::string(1048577, 'p');  // over the server's maximum
      case 3:
      case 4:
        return "";
      default:
        return Bytes(Below(6000));
    }
  }

  double Number() {
    if (OneIn(3)) return std::uniform_real_distribution<double>(0, 0.3)(rng_);
    return Pick<double>({0, -0.0, kNaN, kInf, -kInf, kHuge, -kHuge, kTiny,
                         std::numeric_limits<double>::min(), -1, 1e-10, 9.3e9, 1e308});
  }

  int32_t Int() {
    if (OneIn(3)) return static_cast<int32_t>(Below(8)) - 2;
    return Pick<int32_t>({0, 1, -1, kMinInt, kMaxInt, kMinInt + 1, kMaxInt - 1});
  }

  Headers HeaderMap() {
    switch (Below(40)) {
      case 0:
        return Many(10000);
      case 1:
        return {{"K", kMiB}};
      case 2:
      case 3:
      case 4:
      case 5:
        return Many(100);
      default: {
        Headers h;
        const size_t n = Below(6);
        for (size_t i = 0; i < n; ++i) {
          const std::string name = OneIn(2) ? "H" + std::to_string(i) : Text();
          h[name] = Text();
        }
        return h;
      }
    }
  }

  // Each value is drawn in its own statement, so that one seed makes the
  // same requests whatever order a compiler evaluates arguments in.
  nats::PublishRequest Publish() {
    const std::string subject = Text();
    const std::string payload = Payload();
    const std::string reply = OneIn(3) ? Text() : "";
    const Headers headers = OneIn(2) ? HeaderMap() : Headers();
    return Pub(subject, payload, reply, headers);
  }

  nats::JetStreamOptions Options() {
    const std::string prefix = Text();
    const std::string domain = OneIn(2) ? Text() : "";
    return Opts(prefix, domain, Number());
  }

  nats::JetStreamPublishRequest JetStreamPublish() {
    nats::JetStreamPublishRequest r;
    switch (Below(4)) {
      case 0:
        r.set_subject("js.r" + std::to_string(Below(3)));
        break;
      case 1:
        r.set_subject("silent.r");
        break;
      case 2:
        r.set_subject("nobody.r");
        break;
      default:
        r.set_subject(Text());
        break;
    }
    r.set_payload(Payload());
    r.set_wait_stall(Number());
    r.set_msg_ttl(Number());
    if (OneIn(3)) r.set_stream(OneIn(2) ? kStream : Text());
    if (OneIn(2)) {
      const Headers h = HeaderMap();
      r.mutable_headers()->insert(h.begin(), h.end());
    }
    return r;
  }

  nats::SubscribeRequest Subscribe() {
    nats::SubscribeRequest r;
    r.set_subject(OneIn(2) ? Text() : Pick<std::string>({"rnd.*", "rnd.>", "rnd.0", ">"}));
    r.set_queue(OneIn(3) ? Text() : "");
    r.set_max_msgs(Int());
    r.set_pending_msgs_limit(Int());
    r.set_pending_bytes_limit(Int());
    return r;
  }

  // A request body that need not decode at all.
  std::string Garbage() {
    if (OneIn(2)) return Bytes(Below(64));
    // A valid request cut short, or with a byte changed.
    std::string body = Publish().SerializeAsString();
    if (body.empty()) return body;
    if (OneIn(2)) return body.substr(0, Below(body.size()));
    body[Below(body.size())] = static_cast<char>(rng_());
    return body;
  }

  template <class T>
  T Pick(std::initializer_list<T> values) {
    return *(values.begin() + Below(values.size()));
  }

 private:
  std::mt19937_64 rng_;
};

uint64_t SeedFromEnvironment() {
  if (const char* s = std::getenv("NB_SEED"); s != nullptr && *s != '\0') {
    return std::strtoull(s, nullptr, 10);
  }
  return static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// A request refused before it was read: too large, or not decodable.
bool DecodeRefusal(const grpc::Status& st, bool stream) {
  if (st.error_code() == Code::RESOURCE_EXHAUSTED) {
    return StartsWith(st.error_message(), "grpc: received message larger than max (");
  }
  return st.error_code() == Code::INTERNAL &&
         StartsWith(st.error_message(), stream ? "grpc: failed to unmarshal the received message: "
                                               : "grpc: error unmarshalling request: ");
}

TEST_F(HostileInputTest, RandomRequests) {
  ASSERT_NO_FATAL_FAILURE(PrepareJetStream());
  const uint64_t seed = SeedFromEnvironment();
  const std::string rerun = "rerun with NB_SEED=" + std::to_string(seed);
  SCOPED_TRACE(rerun);
  std::printf("[ random   ] %s\n", rerun.c_str());
  std::fflush(stdout);

  const auto until = Clock::now() + kRandomRunFor;
  std::atomic<int> issued{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> failures;  // guarded by mu
  std::map<std::string, int> tally;   // guarded by mu; calls by method and status code
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    if (failures.size() < 10) failures.push_back(what);
    stop = true;
  };

  // What a call may end with, by the kind of request: the answers the
  // service defines for whatever it is sent, and the client's deadline where
  // the call may wait; never anything else (a crash or a lost connection
  // shows as UNAVAILABLE or UNKNOWN).
  auto worker = [&](int w) {
    RandomRequests gen(seed + static_cast<uint64_t>(w));
    grpc::GenericStub generic(
        grpc::CreateChannel(svc_.address(), grpc::InsecureChannelCredentials()));
    for (int i = 0; !stop && Clock::now() < until && issued++ < kRandomRequests; ++i) {
      const std::string call = "worker " + std::to_string(w) + " call " + std::to_string(i) + ": ";
      grpc::ClientContext ctx;
      milliseconds deadline(0);
      grpc::Status st;
      std::string what;
      const auto start = Clock::now();
      google::protobuf::LogSilencer quiet;
      switch (gen.Below(10)) {
        case 0:
        case 1:
        case 2: {
          const auto req = gen.Publish();
          what = "Publish subject=" + Brief(req.subject()) +
                 " headers=" + std::to_string(req.headers_size()) +
                 " payload=" + std::to_string(req.payload().size());
          // Publish answers at once: it never meets its deadline.
          deadline = seconds(10);
          ctx.set_deadline(In(deadline));
          nats::PublishResponse resp;
          st = stub_->Publish(&ctx, req, &resp);
          if (!(st.ok() ? resp.ok() || StartsWith(resp.err(), "nats: ")
                        : DecodeRefusal(st, false))) {
            fail(call + what + " -> " + Describe(st) + " err=" + Brief(resp.err()));
          }
          break;
        }
        case 3: {
          const auto req = gen.Options();
          what = "GetJetStream prefix=" + Brief(req.prefix()) +
                 " timeout=" + std::to_string(req.timeout());
          deadline = seconds(10);
          ctx.set_deadline(In(deadline));
          nats::JetStreamResponse resp;
          st = stub_->GetJetStream(&ctx, req, &resp);
          if (!(st.ok() ? resp.ok() : DecodeRefusal(st, false))) {
            fail(call + what + " -> " + Describe(st) + " err=" + Brief(resp.err()));
          }
          break;
        }
        case 4:
        case 5: {
          const auto req = gen.JetStreamPublish();
          what = "JetStreamPublish subject=" + Brief(req.subject()) +
                 " wait_stall=" + std::to_string(req.wait_stall()) +
                 " msg_ttl=" + std::to_string(req.msg_ttl()) + " stream=" + Brief(req.stream()) +
                 " headers=" + std::to_string(req.headers_size()) +
                 " payload=" + std::to_string(req.payload().size());
          deadline = milliseconds(100 + gen.Below(1400));
          ctx.set_deadline(In(deadline));
          nats::JetStreamPublishResponse resp;
          st = stub_->JetStreamPublish(&ctx, req, &resp);
          bool fine;
          if (st.ok()) {
            fine = resp.ok() ? resp.stream() == kStream && resp.seq() > 0
                             : resp.err() == "ack timeout" || StartsWith(resp.err(), "nats: ");
          } else if (st.error_code() == Code::DEADLINE_EXCEEDED) {
            // The service's own short wait answers first.
            const double wait = req.wait_stall();
            fine = !(wait > 0 && wait <= 0.05 && deadline >= seconds(1));
          } else {
            fine = DecodeRefusal(st, false);
          }
          if (!fine) fail(call + what + " -> " + Describe(st) + " err=" + Brief(resp.err()));
          break;
        }
        case 6:
        case 7:
        case 8: {
          const auto req = gen.Subscribe();
          what = "Subscribe subject=" + Brief(req.subject()) + " queue=" + Brief(req.queue()) +
                 " max_msgs=" + std::to_string(req.max_msgs()) +
                 " pending_msgs_limit=" + std::to_string(req.pending_msgs_limit()) +
                 " pending_bytes_limit=" + std::to_string(req.pending_bytes_limit());
          deadline = milliseconds(50 + gen.Below(500));
          ctx.set_deadline(In(deadline));
          auto reader = stub_->Subscribe(&ctx, req);
          const bool cancel = gen.OneIn(3);
          reader->WaitForInitialMetadata();
          if (cancel) ctx.TryCancel();
          nats::Message m;
          while (reader->Read(&m)) {
          }
          st = reader->Finish();
          const std::string& text = st.error_message();
          bool fine;
          switch (st.error_code()) {
            case Code::OK:  // max_msgs reached
            case Code::DEADLINE_EXCEEDED:
              fine = true;
              break;
            case Code::CANCELLED:
              fine = cancel;
              break;
            case Code::INVALID_ARGUMENT:
              fine = StartsWith(text, "invalid pending_msgs_limit ");
              break;
            case Code::INTERNAL:
              fine = StartsWith(text, "subscribe to ") || DecodeRefusal(st, true) ||
                     text == "grpc: error while marshaling: string field contains invalid UTF-8";
              break;
            default:
              fine = DecodeRefusal(st, true);
              break;
          }
          if (!fine) fail(call + what + " -> " + Describe(st));
          break;
        }
        default: {
          const char* paths[] = {"/nats.NATSService/Publish", "/nats.NATSService/GetJetStream",
                                 "/nats.NATSService/JetStreamPublish"};
          const std::string path = paths[gen.Below(3)];
          const std::string body = gen.Garbage();
          what = "raw " + path + " body=" + Brief(body);
          // A body that decodes as a JetStreamPublish may wait its 30 s default.
          const bool waits = path.find("JetStream") != std::string::npos;
          deadline = waits ? milliseconds(100 + gen.Below(900)) : seconds(10);
          ctx.set_deadline(In(deadline));
          grpc::Slice slice(body);
          grpc::ByteBuffer req(&slice, 1);
          grpc::ByteBuffer resp;
          std::promise<grpc::Status> done;
          generic.UnaryCall(&ctx, path, grpc::StubOptions(), &req, &resp,
                            [&done](grpc::Status s) { done.set_value(std::move(s)); });
          st = done.get_future().get();
          if (!st.ok() && !DecodeRefusal(st, false) &&
              !(st.error_code() == Code::DEADLINE_EXCEEDED && waits)) {
            fail(call + what + " -> " + Describe(st));
          }
          break;
        }
      }
      if (Clock::now() - start > deadline + kDeadlineSlack) {
        fail(call + what + " took past its deadline: " + Describe(st));
      }
      std::lock_guard<std::mutex> lock(mu);
      ++tally[what.substr(0, what.find(' ')) + " " + std::to_string(st.error_code())];
    }
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) workers.emplace_back(worker, w);
  for (auto& t : workers) t.join();

  std::printf("[ random   ] %d requests in %lld ms\n", std::min(issued.load(), kRandomRequests),
              static_cast<long long>(
                  std::chrono::duration_cast<milliseconds>(Clock::now() - (until - kRandomRunFor))
                      .count()));
  std::string calls;
  for (const auto& [kind, n] : tally) calls += " [" + kind + "]x" + std::to_string(n);
  std::printf("[ random   ] by method and status code:%s\n", calls.c_str());
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(issued.load(), kWorkers) << "the run made almost no calls";
  ASSERT_NO_FATAL_FAILURE(ExpectStillServing(NextMarker()));
  const auto acked = Call(&Stub::JetStreamPublish, Js("js.last"));
  ASSERT_TRUE(acked.status.ok()) << Describe(acked.status);
  EXPECT_TRUE(acked.resp.ok()) << acked.resp.err();
  EXPECT_EQ(acked.resp.stream(), kStream);
}

}  // namespace
