// The load tool: runs each scenario against the service and its ceilings
// side by side, round by round in alternating order, and prints a table of
// medians, ratios and the per-round ratios.
//
//   nb_bench --service BIN --noop BIN --nats URL [--quick] [SCENARIO...]
//
// Scenarios: publish, subscribe, jetstream, memory, startup, core, flood,
// spike, scale, allocators (default: all). The service and the no-op server run as child processes
// on loopback, so their CPU time, resident set and threads are read from /proc; the NATS side
// ceilings run in this process. NATS_URL must have JetStream enabled. `core` compares our NATS
// client core with libnats directly, each client in a child process of its own (see core.h).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core.h"
#include "holders.h"
#include "loads.h"
#include "natslayer/connection.h"
#include "natslayer/jetstream.h"
#include "support.h"

namespace bench {
namespace {

struct Settings {
  std::string service;  // the natsbridge binary
  std::string noop;     // the no-op server binary
  std::string nats;     // NATS URL, JetStream enabled
  bool quick = false;
  int rounds = 5;
  double warmup = 0.5;
  double window = 2.0;
  int heldCalls = 10000;
};

// --- printing -------------------------------------------------------------------

std::string Ratios(const std::vector<double>& r) {
  std::string s;
  for (double v : r) s += (s.empty() ? "" : " ") + Num(v);
  return s;
}

// One line of the table: a label, the figures of each column, the ratio, the
// goal and whether it is met, and the per-round ratios.
void Row(const std::string& label, const std::vector<std::string>& cols, const std::string& ratio,
         const std::string& goal, const std::string& rounds) {
  std::printf("  %-28s", label.c_str());
  for (const auto& c : cols) std::printf(" %12s", c.c_str());
  for (size_t i = cols.size(); i < 3; ++i) std::printf(" %12s", "");
  std::printf(" %7s %-14s %s\n", ratio.c_str(), goal.c_str(), rounds.c_str());
  std::fflush(stdout);
}

// A resident set (KiB, as /proc gives it) in MiB, for the tables.
std::string MiB(long kib) { return Num(static_cast<double>(kib) / 1024); }

void Header(const std::string& title, const std::vector<std::string>& cols) {
  std::printf("\n%s\n  %-28s", title.c_str(), "");
  for (const auto& c : cols) std::printf(" %12s", c.c_str());
  for (size_t i = cols.size(); i < 3; ++i) std::printf(" %12s", "");
  std::printf(" %7s %-14s %s\n", "ratio", "goal", "per-round ratios");
}

std::string Goal(double ratio, double bound, bool atLeast) {
  const bool met = atLeast ? ratio >= bound : ratio <= bound;
  return std::string(atLeast ? ">=" : "<=") + Num(bound) + (met ? " met" : " MISSED");
}

// Runs `rounds` rounds of every target, in order in even rounds and in
// reverse order in odd ones (A B, B A, ...). Returns [target][round].
template <class R>
std::vector<std::vector<R>> Alternate(int rounds, const std::vector<std::function<R()>>& targets) {
  std::vector<std::vector<R>> out(targets.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < targets.size(); ++k) {
      const size_t i = r % 2 == 0 ? k : targets.size() - 1 - k;
      out[i].push_back(targets[i]());
    }
  }
  return out;
}

// Per-round a[i] / b[i].
std::vector<double> PerRound(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(b[i] > 0 ? a[i] / b[i] : 0);
  return r;
}

double Lowest(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

template <class R, class F>
std::vector<double> Field(const std::vector<R>& rounds, F f) {
  std::vector<double> v;
  for (const R& r : rounds) v.push_back(f(r));
  return v;
}

// --- 1. Publish -------------------------------------------------------------------

struct UnaryRound {
  double rate = 0, cpuPerCall = 0, p50 = 0, p99 = 0;
  uint64_t notOk = 0, okFalse = 0;
};

UnaryRound Summarise(Window w) {
  UnaryRound r;
  r.rate = w.rate();
  r.cpuPerCall = w.cpuMicrosPerCall();
  r.p50 = Quantile(w.latenciesUs, 0.50);
  r.p99 = Quantile(w.latenciesUs, 0.99);
  r.notOk = w.notOk;
  r.okFalse = w.okFalse;
  if (!w.firstError.empty()) std::fprintf(stderr, "first error: %s\n", w.firstError.c_str());
  return r;
}

std::string Errors(const std::vector<UnaryRound>& rounds) {
  uint64_t notOk = 0, okFalse = 0;
  for (const auto& r : rounds) {
    notOk += r.notOk;
    okFalse += r.okFalse;
  }
  return std::to_string(notOk) + "/" + std::to_string(okFalse);
}

void PublishScenario(const Settings& s) {
  Server service(s.service, s.nats);
  Server noop(s.noop, s.nats);
  const auto serviceStubs = Connect(service.address(), 4);
  const auto noopStubs = Connect(noop.address(), 4);
  for (int inFlight : {64, 512}) {
    auto run = [&](const std::vector<std::unique_ptr<Stub>>& stubs, pid_t pid) {
      return [&, pid] {
        Tally t;
        auto callers = PublishCallers(stubs, inFlight, "bench.publish", 128, t);
        return Summarise(RunClosedLoop(callers, t, s.warmup, s.window, pid));
      };
    };
    const auto res = Alternate<UnaryRound>(
        s.rounds, {run(serviceStubs, service.pid()), run(noopStubs, noop.pid())});
    const auto& svc = res[0];
    const auto& ceil = res[1];
    Header(
        "1. Publish, 128 B payload, " + std::to_string(inFlight) + " calls in flight, 4 channels",
        {"service", "no-op"});
    auto row = [&](const std::string& label, auto f, double bound, bool atLeast, bool ratio) {
      const auto a = Field(svc, f), b = Field(ceil, f);
      const auto per = PerRound(a, b);
      const double m = Median(per);
      Row(label, {Num(Median(a)), Num(Median(b))}, ratio ? Num(m) : "",
          bound > 0 ? Goal(m, bound, atLeast) : "", ratio ? Ratios(per) : "");
    };
    row(
        "calls/s", [](const UnaryRound& r) { return r.rate; }, 0.9, true, true);
    row(
        "server CPU us/call", [](const UnaryRound& r) { return r.cpuPerCall; }, 1.15, false, true);
    row(
        "p50 latency us", [](const UnaryRound& r) { return r.p50; }, 0, true, true);
    row(
        "p99 latency us", [](const UnaryRound& r) { return r.p99; }, 0, true, true);
    Row("non-OK / ok=false", {Errors(svc), Errors(ceil)}, "", "", "");
  }
}

// --- 2. Subscribe -----------------------------------------------------------------

struct StreamRound {
  double rate = 0;       // messages received per second, all streams
  double cpuPerMsg = 0;  // server CPU µs per message received (gRPC targets)
  double delivered = 1;  // received / (sent × streams), flood targets
  int endedNotOk = 0;    // streams that ended by themselves with an error
};

// Measures a window of `r` while `flood` (if any) runs.
StreamRound MeasureStream(const Settings& s, const Receivers& r, Flood* flood, int streams,
                          size_t payload, pid_t pid) {
  if (flood != nullptr) {
    if (!flood->Probe(r)) {
      std::fprintf(stderr, "subscribe: some streams never received a probe\n");
      std::exit(1);
    }
    // A lead of about 4 MiB (at least 512 messages) per stream.
    flood->Start(r, streams, std::max<uint64_t>(512, (4u << 20) / payload));
  }
  Sleep(s.warmup);
  const ProcSample cpu0 = SampleProc(pid);
  const uint64_t n0 = r.received();
  const auto start = Clock::now();
  Sleep(s.window);
  const uint64_t n1 = r.received();
  const double secs = SecondsSince(start);
  const ProcSample cpu1 = SampleProc(pid);
  StreamRound out;
  out.rate = static_cast<double>(n1 - n0) / secs;
  if (pid != 0 && n1 > n0) {
    out.cpuPerMsg = (cpu1.cpuSeconds - cpu0.cpuSeconds) * 1e6 / static_cast<double>(n1 - n0);
  }
  if (flood != nullptr) {
    flood->Stop();
    // Wait for what is still on its way: until nothing arrives for 300 ms.
    const uint64_t expected = flood->sent() * static_cast<uint64_t>(streams);
    uint64_t last = r.received();
    for (auto quiet = Clock::now(); SecondsSince(quiet) < 0.3 && last < expected;) {
      Sleep(0.05);
      if (r.received() != last) {
        last = r.received();
        quiet = Clock::now();
      }
    }
    out.delivered = static_cast<double>(r.received()) / static_cast<double>(expected);
  }
  return out;
}

void SubscribeScenario(const Settings& s) {
  Server service(s.service, s.nats);
  Server noop(s.noop, s.nats);
  const auto serviceStubs = Connect(service.address(), 4);
  const auto noopStubs = Connect(noop.address(), 4);
  int subjectSeq = 0;
  for (size_t payload : {size_t{128}, size_t{16384}}) {
    for (int streams : {1, 16}) {
      auto viaService = [&] {
        const std::string subject = "bench.sub." + std::to_string(++subjectSeq);
        Flood flood(s.nats, subject, payload);
        StreamRound out;
        {
          StreamReaders readers(serviceStubs, streams, payload, [&](int) { return subject; });
          out = MeasureStream(s, readers, &flood, streams, payload, service.pid());
          out.endedNotOk = readers.endedNotOk();
        }
        return out;
      };
      auto viaNats = [&] {
        const std::string subject = "bench.sub." + std::to_string(++subjectSeq);
        Flood flood(s.nats, subject, payload);
        NatsSubscribers subs(s.nats, subject, streams, payload);
        return MeasureStream(s, subs, &flood, streams, payload, 0);
      };
      auto viaNoop = [&] {
        StreamReaders readers(noopStubs, streams, payload,
                              [&](int) { return "noop." + std::to_string(payload); });
        StreamRound out = MeasureStream(s, readers, nullptr, streams, payload, noop.pid());
        out.endedNotOk = readers.endedNotOk();
        return out;
      };
      const auto res = Alternate<StreamRound>(s.rounds, {viaService, viaNats, viaNoop});
      const auto rate = [](const StreamRound& r) { return r.rate; };
      const auto a = Field(res[0], rate), b = Field(res[1], rate), c = Field(res[2], rate);
      std::vector<double> lower;
      for (size_t i = 0; i < b.size(); ++i) lower.push_back(std::min(b[i], c[i]));
      const auto per = PerRound(a, lower);
      const double m = Median(per);
      const double mb = static_cast<double>(payload) / 1e6;
      Header("2. Subscribe, " + std::to_string(payload) + " B payload, " + std::to_string(streams) +
                 " stream(s), libnats flood",
             {"service", "libnats sub", "no-op gRPC"});
      Row("msgs/s (all streams)", {Num(Median(a)), Num(Median(b)), Num(Median(c))}, Num(m),
          Goal(m, 0.8, true), Ratios(per));
      Row("MB/s", {Num(Median(a) * mb), Num(Median(b) * mb), Num(Median(c) * mb)}, "", "", "");
      const auto cpu = [](const StreamRound& r) { return r.cpuPerMsg; };
      const auto ca = Field(res[0], cpu), cc = Field(res[2], cpu);
      const auto cpuPer = PerRound(ca, cc);
      Row("server CPU us/msg", {Num(Median(ca)), "-", Num(Median(cc))}, Num(Median(cpuPer)), "",
          Ratios(cpuPer));
      const auto delivered = [](const StreamRound& r) { return r.delivered; };
      Row("received/sent (lowest)",
          {Num(Lowest(Field(res[0], delivered))), Num(Lowest(Field(res[1], delivered))), "-"}, "",
          "", "");
      int bad = 0;
      for (const auto& r : res[0]) bad += r.endedNotOk;
      for (const auto& r : res[2]) bad += r.endedNotOk;
      if (bad > 0) Row("streams ended non-OK", {std::to_string(bad)}, "", "", "");
    }
  }
}

// --- 3. JetStreamPublish ----------------------------------------------------------

void CreateStream(natsConnection* nc) {
  natsMsg* reply = nullptr;
  if (natsConnection_RequestString(&reply, nc, "$JS.API.STREAM.DELETE.BENCH", "", 5000) ==
      NATS_OK) {
    natsMsg_Destroy(reply);
  }
  // File-backed; old messages go beyond 1 GiB so that long runs stay bounded.
  const char* cfg =
      R"({"name":"BENCH","subjects":["bench.js"],"storage":"file","max_bytes":1073741824,"discard":"old"})";
  natsStatus st =
      natsConnection_RequestString(&reply, nc, "$JS.API.STREAM.CREATE.BENCH", cfg, 5000);
  if (st != NATS_OK) {
    std::fprintf(stderr, "stream create: %s (is JetStream enabled?)\n", natsStatus_GetText(st));
    std::exit(1);
  }
  const std::string body(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  if (body.find("\"error\"") != std::string::npos) {
    std::fprintf(stderr, "stream create: %s\n", body.c_str());
    std::exit(1);
  }
}

void GetJetStream(Stub& stub) {
  grpc::ClientContext ctx;
  nats::JetStreamResponse resp;
  if (!stub.GetJetStream(&ctx, nats::JetStreamOptions(), &resp).ok() || !resp.ok()) {
    std::fprintf(stderr, "GetJetStream failed\n");
    std::exit(1);
  }
}

void JetStreamScenario(const Settings& s) {
  std::string err;
  auto nc = natslayer::Connection::Connect(s.nats, {}, &err);
  if (!nc) {
    std::fprintf(stderr, "connect: %s\n", err.c_str());
    std::exit(1);
  }
  {
    // The stream is made through libnats: our NATS layer has no request API.
    natsConnection* admin = ConnectNats(s.nats);
    CreateStream(admin);
    natsConnection_Destroy(admin);
  }
  auto js = natslayer::JetStream::Create(*nc, {});
  Server service(s.service, s.nats);
  Server noop(s.noop, s.nats);
  const auto serviceStubs = Connect(service.address(), 4);
  const auto noopStubs = Connect(noop.address(), 4);
  GetJetStream(*serviceStubs[0]);
  for (int callers : {64, 512}) {
    auto grpcRun = [&](const std::vector<std::unique_ptr<Stub>>& stubs, pid_t pid) {
      return [&, pid] {
        Tally t;
        auto c = JetStreamCallers(stubs, callers, "bench.js", 128, t);
        return Summarise(RunClosedLoop(c, t, s.warmup, s.window, pid));
      };
    };
    auto direct = [&] {
      Tally t;
      auto c = DirectJetStreamCallers(*js, callers, "bench.js", 128, t);
      return Summarise(RunClosedLoop(c, t, s.warmup, s.window, 0));
    };
    const auto res = Alternate<UnaryRound>(
        s.rounds, {grpcRun(serviceStubs, service.pid()), direct, grpcRun(noopStubs, noop.pid())});
    Header(
        "3. JetStreamPublish, 128 B, file-backed stream, " + std::to_string(callers) + " callers",
        {"service", "NATS layer", "no-op gRPC"});
    const auto rate = [](const UnaryRound& r) { return r.rate; };
    const auto a = Field(res[0], rate), b = Field(res[1], rate), c = Field(res[2], rate);
    std::vector<double> lower;
    for (size_t i = 0; i < b.size(); ++i) lower.push_back(std::min(b[i], c[i]));
    const auto per = PerRound(a, lower);
    Row("acks/s", {Num(Median(a)), Num(Median(b)), Num(Median(c))}, Num(Median(per)),
        Goal(Median(per), 0.7, true), Ratios(per));
    const auto cpu = [](const UnaryRound& r) { return r.cpuPerCall; };
    Row("CPU us/ack (service: server)",
        {Num(Median(Field(res[0], cpu))), Num(Median(Field(res[1], cpu))),
         Num(Median(Field(res[2], cpu)))},
        "", "", "NATS layer: this whole process");
    const auto p50 = [](const UnaryRound& r) { return r.p50; };
    const auto p99 = [](const UnaryRound& r) { return r.p99; };
    Row("p50 / p99 latency us",
        {Num(Median(Field(res[0], p50))) + "/" + Num(Median(Field(res[0], p99))),
         Num(Median(Field(res[1], p50))) + "/" + Num(Median(Field(res[1], p99))),
         Num(Median(Field(res[2], p50))) + "/" + Num(Median(Field(res[2], p99)))},
        "", "", "");
    Row("non-OK / ok=false", {Errors(res[0]), Errors(res[1]), Errors(res[2])}, "", "", "");
  }
}

// --- 4. Memory and threads --------------------------------------------------------

struct HeldFigures {
  ProcSample idle, held;
  int ended = 0;  // calls that ended while they should have been held
  double perCallKiB(int n) const {
    return static_cast<double>(held.rssKiB - idle.rssKiB) / static_cast<double>(n);
  }
};

// Waits until `count()` reaches `n` (at most 3 minutes).
bool WaitFor(const std::function<int()>& count, int n) {
  const auto start = Clock::now();
  while (count() < n) {
    if (SecondsSince(start) > 180) return false;
    Sleep(0.05);
  }
  return true;
}

HeldFigures HoldStreams(const Settings& s, const std::string& binary, int n) {
  Server server(binary, s.nats);
  const auto stubs = Connect(server.address(), 50);
  {
    // Warm up gRPC and libnats with a few calls, so their one-off set-up is
    // not counted.
    HeldCalls warm(stubs);
    warm.OpenStreams(0, 50);
    WaitFor([&] { return server.openCallLines(); }, 50);
  }
  Sleep(1);
  HeldFigures f;
  f.idle = SampleProc(server.pid());
  {
    HeldCalls calls(stubs);
    calls.OpenStreams(100, n);
    if (!WaitFor([&] { return server.openCallLines(); }, 50 + n)) {
      std::fprintf(stderr, "only %d of %d streams opened\n", server.openCallLines() - 50, n);
    }
    Sleep(1);
    f.held = SampleProc(server.pid());
    f.ended = calls.ended();
  }
  server.Stop();
  return f;
}

HeldFigures HoldPublishes(const Settings& s, const std::string& binary, bool isService, int n) {
  Server server(binary, s.nats);
  const auto stubs = Connect(server.address(), 50);
  // The acknowledgements never come: a subscriber takes the messages and
  // answers nothing. It counts the calls the service has published.
  NatsSubscribers sink(s.nats, "stall.>", 1, 0);
  const auto published = [&] {
    return isService ? static_cast<int>(sink.messages()) : server.openCallLines();
  };
  {
    HeldCalls warm(stubs);
    GetJetStream(*stubs[0]);
    warm.StartStalledPublishes(0, 50);
    WaitFor(published, 50);
  }
  Sleep(1);
  HeldFigures f;
  f.idle = SampleProc(server.pid());
  {
    HeldCalls calls(stubs);
    // One JetStream context holds at most kMaxOutstanding waiting
    // publishes, so every batch of that many gets a fresh one.
    const int batch = static_cast<int>(natslayer::JetStream::kMaxOutstanding);
    for (int done = 0; done < n; done += batch) {
      const int k = std::min(batch, n - done);
      GetJetStream(*stubs[0]);
      calls.StartStalledPublishes(100 + done, k);
      if (!WaitFor(published, 50 + done + k)) {
        std::fprintf(stderr, "only %d of %d publishes out\n", published() - 50, done + k);
      }
    }
    Sleep(1);
    f.held = SampleProc(server.pid());
    f.ended = calls.ended();
  }
  server.Stop();
  return f;
}

void MemoryScenario(const Settings& s) {
  const int n = s.heldCalls;
  const HeldFigures svcStreams = HoldStreams(s, s.service, n);
  const HeldFigures noopStreams = HoldStreams(s, s.noop, n);
  const HeldFigures svcPubs = HoldPublishes(s, s.service, true, n);
  const HeldFigures noopPubs = HoldPublishes(s, s.noop, false, n);
  const std::string ns = std::to_string(n);
  Header("4. Memory and threads (" + ns + " held calls)", {"service", "no-op"});
  Row("idle RSS MiB", {MiB(svcStreams.idle.rssKiB), MiB(noopStreams.idle.rssKiB)}, "", "", "");
  Row("idle threads",
      {std::to_string(svcStreams.idle.threads), std::to_string(noopStreams.idle.threads)}, "", "",
      "");
  auto held = [&](const std::string& what, const HeldFigures& a, const HeldFigures& b) {
    const double ra = a.perCallKiB(n), rb = b.perCallKiB(n);
    Row(what + ": RSS MiB", {MiB(a.held.rssKiB), MiB(b.held.rssKiB)}, "", "", "");
    Row(what + ": KiB per call", {Num(ra), Num(rb)}, Num(ra / rb), Goal(ra / rb, 1.25, false), "");
    Row(what + ": threads",
        {std::to_string(a.held.threads) + " (idle " + std::to_string(a.idle.threads) + ")",
         std::to_string(b.held.threads) + " (idle " + std::to_string(b.idle.threads) + ")"},
        "", "",
        a.held.threads == a.idle.threads ? "service: independent of calls"
                                         : "service: GREW with the calls");
    if (a.ended + b.ended > 0) {
      Row(what + ": ended early", {std::to_string(a.ended), std::to_string(b.ended)}, "", "", "");
    }
  };
  held(ns + " Subscribe streams", svcStreams, noopStreams);
  held(ns + " JetStreamPublish", svcPubs, noopPubs);
}

// --- 5. Start-up and shutdown -----------------------------------------------------

void StartupScenario(const Settings& s) {
  struct Times {
    double start = 0, stop = 0;
  };
  auto run = [&](const std::string& binary) {
    return [&s, binary] {
      Server server(binary, s.nats);
      Times t;
      t.start = server.startupSeconds();
      t.stop = server.Stop();
      return t;
    };
  };
  const auto res = Alternate<Times>(s.rounds, {run(s.service), run(s.noop)});
  Header("5. Start-up and shutdown, no calls (informational)", {"service", "no-op"});
  const auto start = [](const Times& t) { return t.start * 1e3; };
  const auto stop = [](const Times& t) { return t.stop * 1e3; };
  Row("start to listening ms",
      {Num(Median(Field(res[0], start))), Num(Median(Field(res[1], start)))}, "", "", "");
  Row("SIGTERM to exit ms", {Num(Median(Field(res[0], stop))), Num(Median(Field(res[1], stop)))},
      "", "", "");
}

// --- 6. A flood into a paused stream ------------------------------------------

// 1 MiB messages published as fast as NATS takes them to a subject whose one
// Subscribe client never reads: once gRPC's flow-control window and the
// stream's queue bound (64 MiB by default) are full, every further message
// is dropped, so the service's resident set must level off however much
// more is published.
void FloodScenario(const Settings& s) {
  constexpr size_t kMessage = 1 << 20;
  const int total = s.quick ? 1536 : 4096;  // messages, i.e. MiB
  const int step = total / 8;
  Server server(s.service, s.nats);
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);  // a window that stays small
  auto stub = nats::NATSService::NewStub(
      grpc::CreateCustomChannel(server.address(), grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext ctx;
  nats::SubscribeRequest req;
  req.set_subject("flood");
  auto reader = stub->Subscribe(&ctx, req);  // never read
  reader->WaitForInitialMetadata();          // the subscription is in place
  Sleep(0.5);
  const long idle = SampleProc(server.pid()).rssKiB;

  natsConnection* nc = ConnectNats(s.nats);
  const std::string payload(kMessage, 'f');
  std::vector<std::pair<int, long>> samples;  // (MiB published, RSS KiB)
  const auto began = Clock::now();
  for (int i = 1; i <= total; ++i) {
    if (natsConnection_Publish(nc, "flood", payload.data(), static_cast<int>(payload.size())) !=
        NATS_OK) {
      std::fprintf(stderr, "flood: publish failed\n");
      break;
    }
    // A round trip every 16 messages keeps the publisher from running
    // ahead of what the NATS server hands on.
    if (i % 16 == 0) natsConnection_FlushTimeout(nc, 10000);
    if (i % step == 0) samples.emplace_back(i, SampleProc(server.pid()).rssKiB);
  }
  const double seconds = SecondsSince(began);
  natsConnection_Destroy(nc);
  ctx.TryCancel();
  reader->Finish();
  server.Stop();

  Header("6. Flood of 1 MiB messages into a paused stream (queue bound 64 MiB)", {"RSS MiB"});
  Row("idle, stream open", {MiB(idle)}, "", "", "");
  for (const auto& [n, rss] : samples) {
    Row("after " + std::to_string(n) + " MiB published", {MiB(rss)}, "", "", "");
  }
  if (samples.size() >= 2) {
    // From a quarter of the flood on, the set may not grow by more than a tenth.
    const double growth =
        static_cast<double>(samples.back().second) / static_cast<double>(samples[1].second);
    Row("last / at " + std::to_string(samples[1].first) + " MiB", {}, Num(growth),
        Goal(growth, 1.10, false), "");
  }
  Row("published MiB/s", {Num(total / seconds)}, "", "", "");
}

// --- 7. Memory after a spike ----------------------------------------------------

// Many streams opened at once, then all ended: the resident set should come
// back near its idle size instead of staying at the peak.
void SpikeScenario(const Settings& s) {
  const int n = s.quick ? 10000 : 30000;
  Server server(s.service, s.nats);
  const auto stubs = Connect(server.address(), 50);
  {
    HeldCalls warm(stubs);
    warm.OpenStreams(0, 50);
    WaitFor([&] { return server.openCallLines(); }, 50);
  }
  Sleep(1);
  const long idle = SampleProc(server.pid()).rssKiB;
  long peak = 0;
  {
    HeldCalls calls(stubs);
    calls.OpenStreams(100, n);
    if (!WaitFor([&] { return server.openCallLines(); }, 50 + n)) {
      std::fprintf(stderr, "only %d of %d streams opened\n", server.openCallLines() - 50, n);
    }
    Sleep(1);
    peak = SampleProc(server.pid()).rssKiB;
  }  // every stream cancelled
  std::vector<long> after;
  for (int i = 0; i <= 6; ++i) {
    if (i > 0) Sleep(5);
    after.push_back(SampleProc(server.pid()).rssKiB);
  }
  server.Stop();

  Header("7. Memory after a spike of " + std::to_string(n) + " streams", {"RSS MiB"});
  Row("idle", {MiB(idle)}, "", "", "");
  Row("streams open", {MiB(peak)}, "", "", "");
  for (size_t i = 0; i < after.size(); ++i) {
    Row(std::to_string(i * 5) + " s after they ended", {MiB(after[i])}, "", "", "");
  }
  const double ratio = static_cast<double>(after.back()) / static_cast<double>(idle);
  Row("30 s after / idle", {}, Num(ratio), Goal(ratio, 2, false), "");
}

// --- 8. 100,000 streams on one instance ---------------------------------------

struct ScaleFigures {
  std::vector<double> openedAt, readyAt;  // per tenth of the streams: seconds from the start
  double allReady = 0;
  int ready = 0, ended = 0;
  double serverCpu = 0, clientCpu = 0;  // seconds, over the whole run
  ProcSample idle, held;
};

// Opens `n` idle streams to `binary` from 8 holder processes (8 client
// connections) as fast as they can, and times when each tenth of them was
// opened and when subscribed (its response headers came: the service sends
// them once the NATS server has confirmed the subscription; the no-op
// server at once).
ScaleFigures HoldManyStreams(const Settings& s, const std::string& binary, int n) {
  constexpr int kTenths = 10;
  Server server(binary, s.nats);
  Sleep(0.5);
  ScaleFigures f;
  f.idle = SampleProc(server.pid());
  const auto began = Clock::now();
  StreamHolders holders(server.address(), n, 8);
  while (SecondsSince(began) < 60 && holders.ended() == 0) {
    const int opened = holders.opened(), ready = holders.ready();
    const double now = SecondsSince(began);
    while (f.openedAt.size() < kTenths && opened >= n / kTenths * int(f.openedAt.size() + 1)) {
      f.openedAt.push_back(now);
    }
    while (f.readyAt.size() < kTenths && ready >= n / kTenths * int(f.readyAt.size() + 1)) {
      f.readyAt.push_back(now);
    }
    if (ready >= n) break;
    Sleep(0.01);
  }
  f.allReady = SecondsSince(began);
  f.ready = holders.ready();
  f.ended = holders.ended();
  Sleep(1);
  f.held = SampleProc(server.pid());
  f.serverCpu = f.held.cpuSeconds - f.idle.cpuSeconds;
  f.clientCpu = holders.cpuSeconds();
  return f;
}

// The service against the no-op server of the same API: the no-op column is
// what gRPC alone takes on both sides, the difference is the service's. The
// open-call bound is lifted for it.
void ScaleScenario(const Settings& s) {
  constexpr int kStreams = 100000;
  setenv("MAX_OPEN_CALLS", "0", 1);
  const ScaleFigures svc = HoldManyStreams(s, s.service, kStreams);
  const ScaleFigures noop = HoldManyStreams(s, s.noop, kStreams);
  unsetenv("MAX_OPEN_CALLS");
  Header("8. " + std::to_string(kStreams) + " idle streams on one instance, 8 client processes",
         {"service", "no-op"});
  auto at = [](const std::vector<double>& v, size_t i) { return i < v.size() ? Num(v[i]) : "-"; };
  double lag = 0;  // the longest a tenth waited between opened and subscribed
  for (size_t i = 0; i < 10; ++i) {
    if (i < svc.openedAt.size() && i < svc.readyAt.size()) {
      lag = std::max(lag, svc.readyAt[i] - svc.openedAt[i]);
    }
    Row(std::to_string((i + 1) * kStreams / 10) + " opened/subscribed",
        {at(svc.openedAt, i) + "/" + at(svc.readyAt, i),
         at(noop.openedAt, i) + "/" + at(noop.readyAt, i)},
        "", "", "seconds from the start");
  }
  const bool all = svc.ready == kStreams;
  Row("all subscribed, s",
      {all ? Num(svc.allReady) : "-", noop.ready == kStreams ? Num(noop.allReady) : "-"}, "",
      all && svc.allReady <= 10 ? "<=10 met" : "<=10 MISSED", "");
  Row("opened to subscribed, s", {Num(lag)}, "", all && lag <= 10 ? "<=10 met" : "<=10 MISSED",
      "the longest wait of a tenth");
  Row("subscribed", {std::to_string(svc.ready), std::to_string(noop.ready)}, "", "", "");
  Row("ended early", {std::to_string(svc.ended), std::to_string(noop.ended)}, "", "", "");
  Row("CPU s, server", {Num(svc.serverCpu), Num(noop.serverCpu)},
      Num(svc.serverCpu / noop.serverCpu), "", "");
  Row("CPU s, clients", {Num(svc.clientCpu), Num(noop.clientCpu)}, "", "", "");
  Row("idle RSS MiB", {MiB(svc.idle.rssKiB), MiB(noop.idle.rssKiB)}, "", "", "");
  Row("held RSS MiB", {MiB(svc.held.rssKiB), MiB(noop.held.rssKiB)}, "",
      svc.held.rssKiB < (2L << 20) ? "<2048 met" : "<2048 MISSED", "");
  const double a = static_cast<double>(svc.held.rssKiB - svc.idle.rssKiB) / kStreams;
  const double b = static_cast<double>(noop.held.rssKiB - noop.idle.rssKiB) / kStreams;
  Row("KiB per stream", {Num(a), Num(b)}, Num(a / b), "", "service's own: " + Num(a - b) + " KiB");
  Row("threads (idle)",
      {std::to_string(svc.held.threads) + " (" + std::to_string(svc.idle.threads) + ")",
       std::to_string(noop.held.threads) + " (" + std::to_string(noop.idle.threads) + ")"},
      "", "", "");
}

// --- 9. Allocators ----------------------------------------------------------------

// The service with glibc's malloc and with tcmalloc and jemalloc preloaded,
// three instances side by side, measured round by round in alternating
// order: Publish and JetStreamPublish (64 in flight), one Subscribe stream
// of 128 B messages, then the resident set idle and with held streams.
// Ratios are to glibc in the same round.
struct AllocRound {
  double publish = 0, publishCpu = 0, subscribe = 0, jetstream = 0;
};

void AllocatorScenario(const Settings& s) {
  struct Allocator {
    std::string name, library;
  };
  std::vector<Allocator> allocators = {{"glibc", ""}};
  for (const Allocator& a :
       {Allocator{"tcmalloc", "/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4"},
        Allocator{"jemalloc", "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"}}) {
    if (::access(a.library.c_str(), R_OK) == 0) {
      allocators.push_back(a);
    } else {
      std::fprintf(stderr, "allocators: %s not installed (%s), left out\n", a.name.c_str(),
                   a.library.c_str());
    }
  }
  {
    natsConnection* admin = ConnectNats(s.nats);
    CreateStream(admin);
    natsConnection_Destroy(admin);
  }
  auto withPreload = [](const std::string& library, auto make) {
    if (library.empty()) {
      unsetenv("NB_SERVICE_PRELOAD");
    } else {
      setenv("NB_SERVICE_PRELOAD", library.c_str(), 1);
    }
    auto made = make();
    unsetenv("NB_SERVICE_PRELOAD");
    return made;
  };
  std::vector<std::unique_ptr<Server>> servers;
  std::vector<std::vector<std::unique_ptr<Stub>>> stubs;
  for (const Allocator& a : allocators) {
    servers.push_back(
        withPreload(a.library, [&] { return std::make_unique<Server>(s.service, s.nats); }));
    stubs.push_back(Connect(servers.back()->address(), 4));
    GetJetStream(*stubs.back()[0]);
  }
  int subjectSeq = 0;
  std::vector<std::function<AllocRound()>> targets;
  for (size_t i = 0; i < allocators.size(); ++i) {
    targets.push_back([&, i] {
      AllocRound r;
      const pid_t pid = servers[i]->pid();
      {
        Tally t;
        auto callers = PublishCallers(stubs[i], 64, "bench.publish", 128, t);
        const UnaryRound u = Summarise(RunClosedLoop(callers, t, s.warmup, s.window, pid));
        r.publish = u.rate;
        r.publishCpu = u.cpuPerCall;
      }
      {
        const std::string subject = "bench.alloc." + std::to_string(++subjectSeq);
        Flood flood(s.nats, subject, 128);
        StreamReaders readers(stubs[i], 1, 128, [&](int) { return subject; });
        r.subscribe = MeasureStream(s, readers, &flood, 1, 128, pid).rate;
      }
      {
        Tally t;
        auto callers = JetStreamCallers(stubs[i], 64, "bench.js", 128, t);
        r.jetstream = Summarise(RunClosedLoop(callers, t, s.warmup, s.window, pid)).rate;
      }
      return r;
    });
  }
  const auto res = Alternate<AllocRound>(s.rounds, targets);
  stubs.clear();
  servers.clear();
  std::vector<HeldFigures> held;
  for (const Allocator& a : allocators) {
    held.push_back(withPreload(a.library, [&] { return HoldStreams(s, s.service, s.heldCalls); }));
  }

  std::vector<std::string> names;
  for (const Allocator& a : allocators) names.push_back(a.name);
  Header("9. Allocators preloaded into the service; ratios to glibc, per round", names);
  auto row = [&](const std::string& label, auto f) {
    std::vector<std::string> cols, ratios, rounds;
    const auto base = Field(res[0], f);
    for (size_t i = 0; i < allocators.size(); ++i) {
      const auto v = Field(res[i], f);
      cols.push_back(Num(Median(v)));
      if (i == 0) continue;
      const auto per = PerRound(v, base);
      ratios.push_back(Num(Median(per)));
      rounds.push_back(allocators[i].name + ": " + Ratios(per));
    }
    std::string ratio, spread;
    for (const auto& x : ratios) ratio += (ratio.empty() ? "" : "/") + x;
    for (const auto& x : rounds) spread += (spread.empty() ? "" : "; ") + x;
    Row(label, cols, ratio, "", spread);
  };
  row("Publish calls/s", [](const AllocRound& r) { return r.publish; });
  row("Publish server CPU us/call", [](const AllocRound& r) { return r.publishCpu; });
  row("Subscribe 128 B msgs/s", [](const AllocRound& r) { return r.subscribe; });
  row("JetStreamPublish acks/s", [](const AllocRound& r) { return r.jetstream; });
  std::vector<std::string> idle, with;
  for (const auto& h : held) {
    idle.push_back(MiB(h.idle.rssKiB));
    with.push_back(MiB(h.held.rssKiB));
  }
  Row("idle RSS MiB", idle, "", "", "");
  Row(std::to_string(s.heldCalls) + " streams RSS MiB", with, "", "", "");
}

int Usage(const char* argv0) {
  std::fprintf(
      stderr,
      "usage: %s --service BIN --noop BIN --nats URL [--quick] "
      "[publish|subscribe|jetstream|memory|startup|core|flood|spike|scale|allocators]...\n",
      argv0);
  return 2;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  // A client of the core scenario, started by CoreScenario.
  if (argc >= 2 && std::strcmp(argv[1], "--core-child") == 0) return CoreChild(argc - 2, argv + 2);
  // A holder of the scale scenario's streams, started by StreamHolders.
  if (argc >= 2 && std::strcmp(argv[1], "--hold-child") == 0) return HoldChild(argc - 2, argv + 2);
  Settings s;
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--free-port") {
      std::printf("%d\n", FreePort());
      return 0;
    }
    if (a == "--quick") {
      s.quick = true;
    } else if ((a == "--service" || a == "--noop" || a == "--nats") && i + 1 < argc) {
      (a == "--service" ? s.service : a == "--noop" ? s.noop : s.nats) = argv[++i];
    } else if (a == "publish" || a == "subscribe" || a == "jetstream" || a == "memory" ||
               a == "startup" || a == "core" || a == "flood" || a == "spike" || a == "scale" ||
               a == "allocators") {
      only.insert(a);
    } else {
      return Usage(argv[0]);
    }
  }
  if (s.service.empty() || s.noop.empty() || s.nats.empty()) return Usage(argv[0]);
  if (s.quick) {
    s.rounds = 3;
    s.warmup = 0.2;
    s.window = 0.5;
    s.heldCalls = 2000;
  }
  std::printf(
      "natsbridge bench: %d rounds per figure, %.2f s windows after %.2f s warm-up, "
      "medians; ratios are service / ceiling, per round in alternating order\n",
      s.rounds, s.window, s.warmup);
  const auto want = [&](const char* name) { return only.empty() || only.count(name) > 0; };
  const auto start = Clock::now();
  if (want("publish")) PublishScenario(s);
  if (want("subscribe")) SubscribeScenario(s);
  if (want("jetstream")) JetStreamScenario(s);
  if (want("memory")) MemoryScenario(s);
  if (want("startup")) StartupScenario(s);
  if (want("flood")) FloodScenario(s);
  if (want("spike")) SpikeScenario(s);
  if (want("scale")) ScaleScenario(s);
  if (want("allocators")) AllocatorScenario(s);
  if (want("core")) {
    CoreSettings c;
    c.nats = s.nats;
    c.rounds = s.rounds;
    if (s.quick) {
      c.warmup = 0.15;
      c.window = 0.35;
    }
    CoreScenario(c);
  }
  std::printf("\nmeasured in %.0f s\n", SecondsSince(start));
  return 0;
}
