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
  // ready() is tried before the deadline is checked, so it runs at least once even with a zero
  // timeout; a false result means the last try came after the deadline.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
  // The service under test listens without TLS, so every channel here uses insecure credentials.
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

// --- health checking ---

// One Watch call, read on a thread of its own; cancelled when destroyed.
class HealthWatch {
 public:
  HealthWatch(const std::shared_ptr<grpc::Channel>& channel, const std::string& service)
      : stub_(grpc::health::v1::Health::NewStub(channel)) {
    // Bounds the stream even if nothing ever cancels it.
    ctx_.set_deadline(In(120s));
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(service);
    reader_ = stub_->Watch(&ctx_, req);
    // Read blocks until the next status or the end of the call. Each status is appended under mu_
    // and wakes WaitCount; once Read returns false, Finish collects the final status.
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
    // Cancelling first makes the blocking Read return false, so the thread ends and the join
    // cannot hang.
    ctx_.TryCancel();
    thread_.join();
  }

  // Waits until `n` statuses have come; false on time-out.
  bool WaitCount(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate guards against spurious wake-ups, and its value at the end is the result.
    return cv_.wait_for(lock, timeout, [&] { return statuses_.size() >= n; });
  }
  std::vector<ServingStatus> Statuses() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy taken under the lock, so the caller never races the reader thread.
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
  // Uses reader_, mu_, cv_ and statuses_; the destructor joins it in its body, before any member
  // is destroyed.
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
  // Serving statuses are never negative, so a negated error code cannot be mistaken for one:
  // NOT_FOUND (5) comes back as -5.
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

  // Each watch first delivers the current status, which is SERVING.
  for (HealthWatch* w : watches) ASSERT_TRUE(w->WaitCount(1));
  for (const std::string& s : services) EXPECT_EQ(Check(channel, s), kServing) << s;

  nats.Stop();
  for (HealthWatch* w : watches) ASSERT_TRUE(w->WaitCount(2));
  for (const std::string& s : services) EXPECT_EQ(Check(channel, s), kNotServing) << s;

  nats.Restart();
  // Allows more time, since the service must reconnect to the restarted server.
  for (HealthWatch* w : watches) ASSERT_TRUE(w->WaitCount(3, 15s));
  for (const std::string& s : services) EXPECT_EQ(Check(channel, s), kServing) << s;

  auto stub = svc.NewStub();
  // An open Subscribe stream keeps the process alive after the stop request; the log line confirms
  // the subscription exists before the signal.
  StreamReader stream(*stub, "keeps.it.alive");
  ASSERT_TRUE(svc.WaitForLine("subscribed: "));
  svc.Signal(SIGTERM);
  for (HealthWatch* w : watches) ASSERT_TRUE(w->WaitCount(4));
  // Even after the fourth status, the process must still be running while the stream stays open.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(svc.Running());

  // The exact sequence proves each change reaches a watcher once, with no repeated statuses.
  const std::vector<ServingStatus> want = {kServing, kNotServing, kServing, kNotServing};
  EXPECT_EQ(whole.Statuses(), want);
  EXPECT_EQ(bridge.Statuses(), want);
  // Ending the stream and the watches lets the process finish its stop and exit with status 0.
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
  // Holds a port, so binding it fails with "address already in use"; the same port on [::1] checks
  // that IPv6 is refused.
  testsupport::SilentListener busy;  // a port that is taken
  const std::string taken = "127.0.0.1:" + std::to_string(busy.port());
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
      {"MAX_OPEN_CALLS", "-1",
       R"(invalid MAX_OPEN_CALLS "-1": not a whole number (0 for no limit))"},
      {"MAX_OPEN_CALLS", "10k",
       R"(invalid MAX_OPEN_CALLS "10k": not a whole number (0 for no limit))"},
      {"MAX_OPEN_CALLS", "99999999999999999999",
       R"(invalid MAX_OPEN_CALLS "99999999999999999999": too large)"},
      {"METRICS_ADDR", "127.0.0.1:70000",
       "failed to serve metrics on 127.0.0.1:70000: listen tcp: address 70000: invalid port"},
      {"METRICS_ADDR", taken,
       "failed to serve metrics on " + taken + ": listen tcp " + taken +
           ": bind: address already in use"},
      {"METRICS_ADDR", "[::1]:" + std::to_string(busy.port()),
       "failed to serve metrics on [::1]:" + std::to_string(busy.port()) + ": listen tcp [::1]:" +
           std::to_string(busy.port()) + ": metrics are served over IPv4 only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    ServiceProcess svc(nats.url(), {{c.name, c.value}});
    // Every malformed value must end the start-up with exit status 1.
    EXPECT_EQ(svc.WaitExit(10s), 1);
    const auto lines = svc.Lines();
    ASSERT_FALSE(lines.empty());
    // Each log line has 20 characters before the message, which are skipped here.
    EXPECT_EQ(lines.back().substr(20), c.line);
    // No malformed setting may get as far as serving gRPC.
    for (const auto& l : lines) EXPECT_EQ(l.find("gRPC listening"), std::string::npos) << l;
  }
}

// --- the bound on open calls ---

// Past MAX_OPEN_CALLS, a new Subscribe or JetStreamPublish ends at once with
// RESOURCE_EXHAUSTED; the calls already open go on, Publish is not counted,
// and every call that ends gives its place back.
TEST(OpenCalls, RefusedPastTheBoundUntilAPlaceIsFree) {
  testsupport::NatsServerOptions opts;
  opts.jetstream = true;
  NatsServer nats(opts);
  testsupport::NatsClient client(nats.url());
  // The memory stream LIM takes lim.js, so JetStreamPublish calls to it are acknowledged.
  auto created = client.Request("$JS.API.STREAM.CREATE.LIM",
                                R"({"name":"LIM","subjects":["lim.js"],"storage":"memory"})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->data.find("\"error\""), std::string::npos) << created->data;

  // Two places are shared by Subscribe streams and waiting JetStreamPublish calls.
  ServiceProcess svc(nats.url(), {{"MAX_OPEN_CALLS", "2"}});
  ASSERT_TRUE(svc.WaitReady());
  auto stub = svc.NewStub();
  const std::string refused =
      "too many open calls: this service holds at most 2 Subscribe streams and waiting "
      "JetStreamPublish calls at once (MAX_OPEN_CALLS)";

  // Keeps each stream's context beside its reader, because the reader is only valid while its
  // context lives; reader is declared after ctx, so it is destroyed first.
  struct Stream {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<nats::Message>> reader;
  };
  // Opens a stream on `subject`; returns once the service has said that the
  // subscription is in place, or refused it.
  auto open = [&](Stream& s, const std::string& subject) {
    s.ctx.set_deadline(In(30s));
    nats::SubscribeRequest req;
    req.set_subject(subject);
    s.reader = stub->Subscribe(&s.ctx, req);
    // Returns once the service has sent its initial metadata, which happens when the subscription
    // is in place or has been refused.
    s.reader->WaitForInitialMetadata();
  };
  // The call's status is written through st, and the response is returned.
  auto jsPublish = [&](grpc::Status* st) {
    grpc::ClientContext ctx;
    ctx.set_deadline(In(10s));
    nats::JetStreamPublishRequest req;
    req.set_subject("lim.js");
    req.set_payload("j");
    nats::JetStreamPublishResponse resp;
    *st = stub->JetStreamPublish(&ctx, req, &resp);
    return resp;
  };
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(In(10s));
    nats::JetStreamResponse resp;
    // This unary call is over before the streams open, so it holds no place when the bound is
    // tested.
    ASSERT_TRUE(stub->GetJetStream(&ctx, nats::JetStreamOptions(), &resp).ok());
  }

  Stream a, b;
  open(a, "lim.a");
  open(b, "lim.b");

  // Both places taken: a third stream and a JetStream publish are refused at once.
  Stream c;
  open(c, "lim.c");
  nats::Message m;
  // The refused stream ends with no message.
  EXPECT_FALSE(c.reader->Read(&m));
  grpc::Status st = c.reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), refused);
  jsPublish(&st);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), refused);

  // The open streams go on; Publish takes no place.
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(In(10s));
    nats::PublishRequest req;
    req.set_subject("lim.a");
    req.set_payload("still here");
    nats::PublishResponse resp;
    ASSERT_TRUE(stub->Publish(&ctx, req, &resp).ok());
    EXPECT_TRUE(resp.ok()) << resp.err();
  }
  // Stream a still delivers while the bound is reached.
  ASSERT_TRUE(a.reader->Read(&m));
  EXPECT_EQ(m.data(), "still here");

  // One stream ends: its place is free again (once the call is gone), and
  // each JetStream publish gives back the place it waited in.
  b.ctx.TryCancel();
  // Finish returns once the call is over on the client side; the service may free the place a
  // moment later, which is why the next step polls.
  b.reader->Finish();
  int acked = 0;
  // A publish may still be refused while b's place is held. The poll goes on until three publishes
  // are acknowledged, each taking the free place and giving it back.
  EXPECT_TRUE(PollFor(5s, [&] {
    const nats::JetStreamPublishResponse resp = jsPublish(&st);
    if (st.ok() && resp.ok()) ++acked;
    return acked == 3;
  })) << st.error_message();
  // The last of those calls gives its place back when it is gone, which may
  // be a moment after its answer: the next stream is tried until it opens.
  std::unique_ptr<Stream> d;
  grpc::Status last;
  EXPECT_TRUE(PollFor(5s, [&] {
    // A fresh Stream is made each attempt, because a ClientContext is not reused across calls.
    d = std::make_unique<Stream>();
    open(*d, "lim.d");
    client.Publish("lim.d", "d");
    client.Flush();
    // A message published through plain NATS that arrives proves d is subscribed. Anything other
    // than arrival must be a refusal for lack of room.
    if (d->reader->Read(&m)) return true;
    last = d->reader->Finish();
    EXPECT_EQ(last.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << last.error_message();
    return false;
  })) << last.error_message();
  EXPECT_EQ(m.data(), "d");

  // Cancels the two remaining streams, so the service is left with nothing open.
  for (Stream* s : {&a, d.get()}) {
    s->ctx.TryCancel();
    s->reader->Finish();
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
    std::chrono::milliseconds clientEndsAfter;   // 0: the client keeps it open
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
      // The stream must be open in the service before the stop, or there would be nothing to wait
      // for.
      ASSERT_TRUE(svc.WaitForLine("subscribed: subject=\"graced\""));
    }
    // The time is taken just before the signal, so the wait covers exactly the stop.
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
    // The process has exited, so its output is complete and a zero timeout only searches the lines
    // already printed.
    const auto over = svc.WaitForLine("shutdown grace period", 0ms);
    EXPECT_EQ(over.has_value(), !c.overLine.empty());
    if (!c.overLine.empty()) {
      ASSERT_TRUE(over);
      EXPECT_EQ(over->substr(20), c.overLine);
      EXPECT_TRUE(stream->WaitDone(5s));
      // When the grace period runs out, the cancelled stream is unsubscribed having delivered no
      // message.
      EXPECT_TRUE(svc.WaitForLine("unsubscribed: subject=\"graced\" after 0 msgs", 0ms));
    }
  }
}

// --- metrics ---

struct HttpResponse {
  std::string head;  // status line and headers
  std::string body;
};

// GET `path` from 127.0.0.1:port (HTTP/1.0: the body ends with the
// connection). Fails the test on a connection or time-out failure.
HttpResponse HttpGet(int port, const std::string& path) {
  HttpResponse r;
  // SOCK_CLOEXEC keeps the descriptor out of any child process, and the 5 s timeouts bound every
  // send and receive.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "connect to metrics port " << port << ": " << std::strerror(errno);
    ::close(fd);
    return r;
  }
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL turns a peer that closed early into an error return instead of SIGPIPE.
  EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string all;
  char buf[16384];
  // Reads until the peer closes (0). A negative result, such as a receive timeout, fails the test
  // and stops reading.
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      all.append(buf, static_cast<size_t>(n));
      continue;
    }
    EXPECT_EQ(n, 0) << "reading the metrics: " << std::strerror(errno);
    break;
  }
  ::close(fd);
  // The head ends at the first empty line, and its CR LF CR LF belongs to neither part.
  const size_t split = all.find("\r\n\r\n");
  if (split == std::string::npos) {
    ADD_FAILURE() << "no HTTP response: " << all;
    return r;
  }
  r.head = all.substr(0, split);
  r.body = all.substr(split + 4);
  return r;
}

// One scrape: every sample by its series, e.g.
// natsbridge_grpc_calls_total{code="OK",method="Publish",service="nats.NATSService"}.
class Scrape {
 public:
  // Lines are split at LF. Comment lines and empty lines are skipped, and the value follows the
  // last space, so the key is the whole series text, labels included.
  explicit Scrape(std::string body) : body_(std::move(body)) {
    std::istringstream lines(body_);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      const size_t space = line.rfind(' ');
      samples_[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
  }

  // The sample of `name` with exactly `labels`; nullopt when absent.
  std::optional<double> Get(const std::string& name,
                            const std::map<std::string, std::string>& labels = {}) const {
    // Labels come from a std::map in key order, so the lookup only matches a series whose labels
    // are written in that same order, as in the example above.
    std::string series = name;
    if (!labels.empty()) {
      series += "{";
      for (const auto& [k, v] : labels) {
        if (series.back() != '{') series += ",";
        series += k + "=\"" + v + "\"";
      }
      series += "}";
    }
    auto it = samples_.find(series);
    if (it == samples_.end()) return std::nullopt;
    return it->second;
  }
  const std::string& body() const { return body_; }

 private:
  std::string body_;
  std::map<std::string, double> samples_;
};

std::map<std::string, std::string> CallLabels(const std::string& service, const std::string& method,
                                              const std::string& code) {
  return {{"service", service}, {"method", method}, {"code", code}};
}

// A service with METRICS_ADDR set, on a nats-server with JetStream.
class MetricsTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, nats_, then port_, then svc_, which matters
  // because svc_ uses both.
  MetricsTest()
      : nats_(testsupport::NatsServerOptions{.jetstream = true, .config = ""}),
        port_(testsupport::FreePort()),
        svc_(nats_.url(), {{"METRICS_ADDR", "127.0.0.1:" + std::to_string(port_)}}) {}

  void SetUp() override {
    // An assertion failure here stops the test before its body runs.
    ASSERT_TRUE(svc_.WaitReady());
    stub_ = svc_.NewStub();
  }

  Scrape Get() { return Scrape(HttpGet(port_, "/metrics").body); }

  // Scrapes until `name{labels}` equals `want`; returns the last scrape.
  Scrape WaitFor(const std::string& name, const std::map<std::string, std::string>& labels,
                 double want, std::chrono::milliseconds timeout = 10s) {
    // Returns the last scrape even on time-out, so the caller's own expectations report the value
    // actually seen.
    Scrape s = Get();
    PollFor(timeout, [&] {
      s = Get();
      return s.Get(name, labels) == want;
    });
    return s;
  }

  nats::PublishResponse Publish(const std::string& subject, const std::string& payload) {
    grpc::ClientContext ctx;
    ctx.set_deadline(In(10s));
    nats::PublishRequest req;
    req.set_subject(subject);
    req.set_payload(payload);
    nats::PublishResponse resp;
    // Only the gRPC status is checked here; whether the publish was accepted is in the response.
    EXPECT_TRUE(stub_->Publish(&ctx, req, &resp).ok());
    return resp;
  }

  NatsServer nats_;
  const int port_;
  ServiceProcess svc_;
  std::unique_ptr<nats::NATSService::Stub> stub_;
};

TEST_F(MetricsTest, ServedAsPrometheusText) {
  const HttpResponse r = HttpGet(port_, "/metrics");
  // The status line is HTTP/1.1 even though the request was HTTP/1.0.
  EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_NE(r.head.find("Content-Type: text/plain"), std::string::npos) << r.head;
  EXPECT_NE(
      r.body.find("# TYPE natsbridge_subscribe_streams gauge\nnatsbridge_subscribe_streams 0\n"),
      std::string::npos)
      << r.body;
  EXPECT_TRUE(svc_.WaitForLine("metrics listening on 127.0.0.1:" + std::to_string(port_), 0ms));
}

// Calls count per method and final status code; paths outside the served
// methods, and subjects, never become label values.
TEST_F(MetricsTest, CallsPerMethodAndFinalCode) {
  // Three publishes of 4 bytes each give the 3 core messages and 12 bytes expected below.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Publish("secret.orders.new", "abcd").ok());
  // A subject with a space is refused in the response while the call itself ends OK, so Publish
  // counts 4 OK calls but only 3 published messages.
  EXPECT_FALSE(Publish("secret orders", "abcd").ok());  // refused in-band: status OK
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(In(10s));
    nats::SubscribeRequest req;
    req.set_subject("secret.orders.>");
    // A negative pending limit is rejected with INVALID_ARGUMENT.
    req.set_pending_msgs_limit(-1);
    auto reader = stub_->Subscribe(&ctx, req);
    nats::Message m;
    EXPECT_FALSE(reader->Read(&m));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  {
    // Calls a method the service does not serve; its path must show up only as "unknown" labels,
    // which the final check on "secret" confirms.
    grpc::GenericStub generic(Channel(svc_.address()));
    grpc::ClientContext ctx;
    ctx.set_deadline(In(10s));
    grpc::Slice empty("");
    grpc::ByteBuffer req(&empty, 1), resp;
    std::promise<grpc::Status> done;
    generic.UnaryCall(&ctx, "/secret.Service/Method", grpc::StubOptions(), &req, &resp,
                      [&done](grpc::Status st) { done.set_value(std::move(st)); });
    EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  EXPECT_EQ(Check(Channel(svc_.address()), ""), kServing);

  // Waits for the unserved call's count, then reads every other count from that same scrape.
  const Scrape s =
      WaitFor("natsbridge_grpc_calls_total", CallLabels("unknown", "unknown", "UNIMPLEMENTED"), 1);
  struct Want {
    std::map<std::string, std::string> labels;
    double calls;
  };
  const Want wants[] = {
      {CallLabels("nats.NATSService", "Publish", "OK"), 4},
      {CallLabels("nats.NATSService", "Subscribe", "INVALID_ARGUMENT"), 1},
      {CallLabels("grpc.health.v1.Health", "Check", "OK"), 1},
      {CallLabels("unknown", "unknown", "UNIMPLEMENTED"), 1},
  };
  for (const Want& w : wants) {
    EXPECT_EQ(s.Get("natsbridge_grpc_calls_total", w.labels), w.calls) << w.labels.at("method");
  }
  EXPECT_EQ(s.Get("natsbridge_published_messages_total", {{"kind", "core"}}), 3);
  EXPECT_EQ(s.Get("natsbridge_published_bytes_total", {{"kind", "core"}}), 12);
  EXPECT_EQ(s.body().find("secret"), std::string::npos) << s.body();
}

// Messages written to streams, open streams, waiting JetStreamPublish calls
// and acknowledged JetStream publishes.
TEST_F(MetricsTest, TrafficAndOpenCalls) {
  testsupport::NatsClient client(nats_.url());
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(In(20s));
    nats::SubscribeRequest req;
    req.set_subject("traffic");
    auto reader = stub_->Subscribe(&ctx, req);
    reader->WaitForInitialMetadata();  // the subscription is in place
    // The gauge counts the open stream.
    EXPECT_EQ(WaitFor("natsbridge_subscribe_streams", {}, 1).Get("natsbridge_subscribe_streams"),
              1);
    client.Publish("traffic", "first");
    // The second message also carries a reply subject and a header, so its size differs from the
    // first.
    client.Publish("traffic", "second, longer", "reply.to", {{"X-Id", "7"}});
    double bytes = 0;
    for (int i = 0; i < 2; ++i) {
      nats::Message m;
      ASSERT_TRUE(reader->Read(&m)) << i;
      // Delivered bytes must equal the serialized sizes of the Messages written, summed.
      bytes += static_cast<double>(m.ByteSizeLong());
    }
    const Scrape s = WaitFor("natsbridge_delivered_messages_total", {}, 2);
    EXPECT_EQ(s.Get("natsbridge_delivered_messages_total"), 2);
    EXPECT_EQ(s.Get("natsbridge_delivered_bytes_total"), bytes);
    ctx.TryCancel();
    reader->Finish();
  }
  // Once the stream is closed, the gauge falls back to 0.
  EXPECT_EQ(WaitFor("natsbridge_subscribe_streams", {}, 0).Get("natsbridge_subscribe_streams"), 0);

  {
    grpc::ClientContext ctx;
    nats::JetStreamOptions opts;
    nats::JetStreamResponse resp;
    ASSERT_TRUE(stub_->GetJetStream(&ctx, opts, &resp).ok());
  }
  auto reply = client.Request("$JS.API.STREAM.CREATE.ORDERS",
                              R"({"name":"ORDERS","subjects":["orders.>"],"storage":"memory"})");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->data.find("\"error\""), std::string::npos) << reply->data;
  auto jsPublish = [&](const std::string& subject, double wait) {
    grpc::ClientContext ctx;
    ctx.set_deadline(In(20s));
    nats::JetStreamPublishRequest req;
    req.set_subject(subject);
    req.set_payload("12345");
    // With 2, the publish to a subject no stream takes ends in an ack timeout, while the gauge
    // shows it waiting.
    req.set_wait_stall(wait);
    nats::JetStreamPublishResponse resp;
    EXPECT_TRUE(stub_->JetStreamPublish(&ctx, req, &resp).ok());
    return resp;
  };
  EXPECT_TRUE(jsPublish("orders.new", 10).ok());
  // A subscriber that never answers keeps a publish waiting.
  client.SubscribeSync("silent");
  // Runs on its own thread, so the gauge can be scraped while the call waits.
  auto waiting = std::async(std::launch::async, [&] { return jsPublish("silent", 2); });
  EXPECT_EQ(WaitFor("natsbridge_jetstream_publish_waiting", {}, 1)
                .Get("natsbridge_jetstream_publish_waiting"),
            1);
  EXPECT_EQ(waiting.get().err(), "ack timeout");
  const Scrape s = WaitFor("natsbridge_jetstream_publish_waiting", {}, 0);
  EXPECT_EQ(s.Get("natsbridge_jetstream_publish_waiting"), 0);
  // Only the acknowledged publish to orders.new counts: 1 message and 5 bytes ("12345"); the
  // timed-out one is not counted.
  EXPECT_EQ(s.Get("natsbridge_published_messages_total", {{"kind", "jetstream"}}), 1);
  EXPECT_EQ(s.Get("natsbridge_published_bytes_total", {{"kind", "jetstream"}}), 5);
}

// A client that stops reading: its queue fills and the drops are counted.
TEST_F(MetricsTest, SlowConsumerDropsAreCounted) {
  grpc::ChannelArguments args;
  // With BDP probing off, the flow-control window does not grow; a local subchannel pool keeps
  // this channel from sharing a connection with the fixture's stub. Unread data therefore backs up
  // at the service sooner.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto rigid = nats::NATSService::NewStub(
      grpc::CreateCustomChannel(svc_.address(), grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext ctx;
  ctx.set_deadline(In(60s));
  nats::SubscribeRequest req;
  req.set_subject("slow");
  req.set_pending_msgs_limit(2);
  auto reader = rigid->Subscribe(&ctx, req);  // never read
  ASSERT_TRUE(svc_.WaitForLine("subscribed: subject=\"slow\""));
  reader->WaitForInitialMetadata();
  testsupport::NatsClient client(nats_.url());
  const std::string big(256 * 1024, 'b');
  // Forty 256 KiB messages overrun a pending limit of two on a stream that is never read.
  for (int i = 0; i < 40; ++i) client.Publish("slow", big);
  client.Flush();
  ASSERT_TRUE(svc_.WaitForLine("nats: slow consumer"));
  // Each message is written, dropped, or waits: in the queue of two, or in
  // the write under way.
  double dropped = 0, delivered = 0;
  EXPECT_TRUE(PollFor(5s,
                      [&] {
                        const Scrape s = Get();
                        dropped = s.Get("natsbridge_dropped_messages_total").value_or(-1);
                        delivered = s.Get("natsbridge_delivered_messages_total").value_or(-1);
                        // Up to three messages may be neither delivered nor dropped yet: two in
                        // the queue and one in the write under way.
                        return dropped + delivered >= 40 - 3;
                      }))
      << dropped << " dropped, " << delivered << " delivered";
  EXPECT_GT(dropped, 0);
  // No message may be counted as both delivered and dropped.
  EXPECT_LE(dropped + delivered, 40);
  ctx.TryCancel();
}

TEST_F(MetricsTest, NatsConnectionStateAndReconnects) {
  auto state = [](const Scrape& s, const std::string& name) {
    // There is one gauge per state label, and the current state is the one at 1.
    return s.Get("natsbridge_nats_connection_state", {{"state", name}});
  };
  Scrape s = Get();
  EXPECT_EQ(state(s, "connected"), 1);
  EXPECT_EQ(state(s, "reconnecting"), 0);
  EXPECT_EQ(state(s, "closed"), 0);
  EXPECT_EQ(s.Get("natsbridge_nats_reconnects_total"), 0);
  nats_.Stop();
  s = WaitFor("natsbridge_nats_connection_state", {{"state", "reconnecting"}}, 1);
  EXPECT_EQ(state(s, "reconnecting"), 1);
  EXPECT_EQ(state(s, "connected"), 0);
  nats_.Restart();
  // The reconnect counter reaching 1 marks the return, and the connection state must then be back
  // to connected.
  s = WaitFor("natsbridge_nats_reconnects_total", {}, 1, 15s);
  EXPECT_EQ(s.Get("natsbridge_nats_reconnects_total"), 1);
  EXPECT_EQ(state(s, "connected"), 1);
  EXPECT_EQ(state(s, "reconnecting"), 0);
}

// The TCP ports process `pid` listens on.
std::set<int> ListeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fdDir)) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // A socket descriptor links to "socket:[inode]"; the first 8 characters and the closing ']'
    // are dropped to keep the inode.
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      // State 0A is a listening socket. The local address ends in the port in hex after the last
      // ':', so "…:1F90" gives 8080.
      if (st == "0A" && inodes.count(inode) > 0) {
        ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
      }
    }
  }
  return ports;
}

// METRICS_ADDR unset: the gRPC port is all the service listens on; set:
// the metrics port besides.
TEST(Metrics, NothingListensUnlessAsked) {
  NatsServer nats;
  ServiceProcess plain(nats.url());
  ASSERT_TRUE(plain.WaitReady());
  const int grpcPort = std::stoi(plain.address().substr(plain.address().rfind(':') + 1));
  // Without METRICS_ADDR, the gRPC port must be the process's only listening port.
  EXPECT_EQ(ListeningPorts(plain.pid()), std::set<int>{grpcPort});
  // No log line may mention metrics when they are not asked for.
  for (const auto& l : plain.Lines()) EXPECT_EQ(l.find("metrics"), std::string::npos) << l;

  const int metricsPort = testsupport::FreePort();
  // An empty host before the port is accepted as an address.
  ServiceProcess asked(nats.url(), {{"METRICS_ADDR", ":" + std::to_string(metricsPort)}});
  ASSERT_TRUE(asked.WaitReady());
  const int askedPort = std::stoi(asked.address().substr(asked.address().rfind(':') + 1));
  EXPECT_EQ(ListeningPorts(asked.pid()), (std::set<int>{askedPort, metricsPort}));
  EXPECT_FALSE(HttpGet(metricsPort, "/metrics").body.empty());
}

// --- installation and the systemd unit ---

std::string ReadFile(const std::string& path) {
  // A missing file reads as an empty string.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unit's settings: every "Key=value" line, several values of a key in
// order.
std::multimap<std::string, std::string> UnitSettings(const std::string& text) {
  std::multimap<std::string, std::string> settings;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Comment lines and section headers are skipped; duplicate keys are kept in order, and values
    // are not trimmed.
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    const size_t eq = line.find('=');
    if (eq != std::string::npos) settings.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return settings;
}

// A temporary directory, removed with everything in it.
struct TempDir {
  TempDir() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/nb-install-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

TEST(Install, PutsTheServiceTheCliAndTheUnitInPlace) {
  TempDir prefix;
  // Installs the current build into the temporary prefix using cmake --install.
  Process install({CMAKE_COMMAND_BIN, "--install", NB_BUILD_DIR, "--prefix", prefix.path});
  ASSERT_EQ(install.WaitExit(60s), 0);
  EXPECT_TRUE(Executable(prefix.path + "/bin/natsbridge"));
  EXPECT_TRUE(Executable(prefix.path + "/bin/natsbridge-cli"));
  const std::string unit = ReadFile(prefix.path + "/lib/systemd/system/natsbridge.service");
  const auto settings = UnitSettings(unit);
  ASSERT_EQ(settings.count("ExecStart"), 1u) << unit;
  // The installed unit's ExecStart points into the prefix, not into the path written in deploy/.
  EXPECT_EQ(settings.find("ExecStart")->second, prefix.path + "/bin/natsbridge");
  // Otherwise the unit as in deploy/.
  EXPECT_EQ(settings.size(),
            UnitSettings(ReadFile(NB_SOURCE_DIR "/deploy/natsbridge.service")).size());
}

// What an operator relies on in the unit.
TEST(Install, UnitRunsConfinedAndStopsWithinItsTimeout) {
  const auto settings = UnitSettings(ReadFile(NB_SOURCE_DIR "/deploy/natsbridge.service"));
  // Each key must appear exactly once; a missing key yields "" so the later checks still run and
  // report.
  auto one = [&](const std::string& key) {
    EXPECT_EQ(settings.count(key), 1u) << key;
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
  };
  const std::pair<const char*, const char*> required[] = {
      {"DynamicUser", "yes"},
      {"NoNewPrivileges", "yes"},
      {"ProtectSystem", "strict"},
      {"KillSignal", "SIGTERM"},
      {"ExecStart", "/usr/local/bin/natsbridge"},
  };
  for (const auto& [key, value] : required) EXPECT_EQ(one(key), value) << key;
  // A leading '-' makes systemd ignore the environment file when it is absent.
  EXPECT_EQ(one("EnvironmentFile").rfind("-/etc/", 0), 0u) << "an optional file under /etc";

  // The stop timeout leaves the grace period room to run out and the
  // service to exit.
  const std::string env = one("Environment");
  ASSERT_EQ(env.rfind("SHUTDOWN_GRACE=", 0), 0u) << env;
  int64_t grace = 0, timeout = 0;
  // Skips "SHUTDOWN_GRACE=", which is 15 characters. Both values are parsed by the same duration
  // parser into nanoseconds, so, for example, a 30 s grace and a 40 s timeout would leave 10 s.
  ASSERT_EQ(common::ParseDuration(env.substr(15), &grace), "");
  ASSERT_EQ(common::ParseDuration(one("TimeoutStopSec"), &timeout), "");
  EXPECT_GE(timeout - grace, 5'000'000'000) << "at least 5 s between the two";
}

TEST(Install, SystemdAcceptsTheUnit) {
  const char* candidates[] = {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"};
  std::string analyze;
  // Both paths are tried, and the last one that is executable is used.
  for (const char* c : candidates) {
    if (Executable(c)) analyze = c;
  }
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  // Verified where it is installed, so that its ExecStart exists.
  TempDir prefix;
  Process install({CMAKE_COMMAND_BIN, "--install", NB_BUILD_DIR, "--prefix", prefix.path});
  ASSERT_EQ(install.WaitExit(60s), 0);
  const std::string unit = prefix.path + "/lib/systemd/system/natsbridge.service";
  // --man=no keeps verify from checking the man pages the unit refers to. Any line it prints
  // counts as a failure below.
  Process verify({analyze, "verify", "--man=no", unit});
  EXPECT_EQ(verify.WaitExit(60s), 0);
  for (const auto& l : verify.Lines()) ADD_FAILURE() << l;
}

// --- the CLI ---

TEST(Cli, HealthPrintsTheStatusAndWatchesIt) {
  NatsServer nats;
  ServiceProcess svc(nats.url());
  ASSERT_TRUE(svc.WaitReady());
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;
  };
  // An unknown service makes the CLI exit with 1 and print nothing.
  const Case cases[] = {
      {{"health"}, 0, "SERVING\n"},
      {{"health", "nats.NATSService"}, 0, "SERVING\n"},
      {{"health", "no.such.Service"}, 1, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {NATSBRIDGE_CLI_BIN, "-a", svc.address()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv.back());
    Process cli(argv);
    EXPECT_EQ(cli.WaitExit(10s), c.exit);
    EXPECT_EQ(cli.Stdout(), c.out);
  }

  // With -w, the CLI prints each status as it changes, one per line, and keeps running until it is
  // signalled.
  Process watch({NATSBRIDGE_CLI_BIN, "-a", svc.address(), "health", "-w"});
  ASSERT_TRUE(PollFor(10s, [&] { return watch.Stdout() == "SERVING\n"; })) << watch.Stdout();
  nats.Stop();
  ASSERT_TRUE(PollFor(10s, [&] { return watch.Stdout() == "SERVING\nNOT_SERVING\n"; }))
      << watch.Stdout();
  nats.Restart();
  ASSERT_TRUE(PollFor(15s, [&] { return watch.Stdout() == "SERVING\nNOT_SERVING\nSERVING\n"; }))
      << watch.Stdout();
  // The watch must outlive the status changes and end only when signalled.
  EXPECT_TRUE(watch.Running());
  watch.Signal(SIGTERM);
  watch.WaitExit(5s);
}

}  // namespace
