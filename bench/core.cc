// The `core` scenario. Every client under test runs in a child process of
// its own (nb_bench re-executed with --core-child), so that the CPU time
// read from /proc/<pid>/stat is that client's alone:
//
//   pub core|libnats URL SUBJECT BYTES         one thread publishes as fast
//                                              as it can until killed
//   sub core|libnats URL SUBJECT BYTES N       N subscriptions on one
//                                              connection count what arrives
//   count URL SUBJECT BYTES                    a raw-socket subscriber that
//                                              counts what the server
//                                              received from a publisher
//
// Each child counts into its page of counters (child.h), slot by slot: the
// messages of the measured size in `count`, any other message in `seen`,
// refused publishes in `errors`. Publish rates are
// what the counting subscriber got, not what a client buffered; subscribe
// rates are what the subscriptions' code was handed.
#include "core.h"

#include <fcntl.h>
#include <nats/nats.h>
#include <netdb.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child.h"
#include "loads.h"
#include "natslayer/connection.h"
#include "natslayer/subscription.h"
#include "support.h"

namespace bench {
namespace {

// The subscriptions of a `sub` child, as the flood sees them.
class ChildReceivers final : public Receivers {
 public:
  // Reads the child's page live, one slot per subscription, slots 0 to subs-1.
  ChildReceivers(const Child& child, int subs) : child_(child), subs_(subs) {}
  // Sums the measured-size counts over all subscriptions. With 16 subscriptions each handed every
  // message, one sent message adds 16.
  uint64_t received() const override {
    uint64_t n = 0;
    for (int i = 0; i < subs_; ++i) n += child_.count(i);
    return n;
  }
  // A subscription counts as receiving once it got anything: a message of the measured size
  // (count) or of any other size (seen).
  bool allReceiving() const override {
    for (int i = 0; i < subs_; ++i) {
      const Slot& s = child_.shared().slots[i];
      if (s.seen.load(std::memory_order_relaxed) == 0 &&
          s.count.load(std::memory_order_relaxed) == 0) {
        return false;
      }
    }
    return true;
  }

 private:
  const Child& child_;
  const int subs_;
};

// --- measurements ---------------------------------------------------------------

// One run of one client.
struct Run {
  double rate = 0;       // messages per second
  double cpuPerMsg = 0;  // the client process's CPU µs per message
  double check = 0;      // publish: published / received; subscribe: received / sent
  uint64_t errors = 0;   // refused publishes
};

// Holds the counter values n0 and n1 and the process's CPU seconds cpu0 and cpu1 at the two ends
// of a window. seconds is the wall time between the two counter reads.
struct CpuWindow {
  uint64_t n0 = 0, n1 = 0;
  double cpu0 = 0, cpu1 = 0, seconds = 0;
};

// NB_CORE_PERF=<dir>: every measured window also runs `perf record` on the
// client, into <dir>/<pid>.perf.data (for profiling; it costs CPU itself).
class PerfRecord {
 public:
  explicit PerfRecord(pid_t target) {
    const char* dir = std::getenv("NB_CORE_PERF");
    // When the variable is unset or empty, pid_ stays -1 and the destructor does nothing.
    if (dir == nullptr || *dir == 0) return;
    const std::string out = std::string(dir) + "/" + std::to_string(target) + ".perf.data";
    const std::string graph =
        std::getenv("NB_CORE_PERF_GRAPH") ? std::getenv("NB_CORE_PERF_GRAPH") : "dwarf,16384";
    std::vector<std::string> args = {"perf", "record", "-q", "--call-graph",        graph,
                                     "-o",   out,      "-p", std::to_string(target)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // execvp looks perf up on PATH; the forked copy exits with 127 if that fails.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execvp("perf", argv.data());
      ::_exit(127);
    }
    std::fprintf(stderr, "core: perf record of %d into %s\n", static_cast<int>(target),
                 out.c_str());
    Sleep(0.3);  // perf attaches
  }
  // SIGINT lets perf finish writing its data file; waitpid then waits until perf has exited.
  ~PerfRecord() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Samples `count()` and the CPU time of `pid` across a window.
CpuWindow Measure(double window, pid_t pid, const std::function<uint64_t()>& count,
                  uint64_t* side0 = nullptr, uint64_t* side1 = nullptr,
                  const std::function<uint64_t()>& side = nullptr) {
  // Constructed before the first sample and destroyed on return, after the last one, so the
  // recording spans the whole window.
  PerfRecord perf(pid);
  CpuWindow w;
  // CPU is read before n0 and after n1, so the CPU interval encloses the counted interval plus the
  // reads themselves.
  w.cpu0 = SampleProc(pid).cpuSeconds;
  w.n0 = count();
  // When side is given, it is read right after count so both counters span the same interval.
  // side0 and side1 must then be non-null.
  if (side) *side0 = side();
  const auto start = Clock::now();
  Sleep(window);
  w.n1 = count();
  if (side) *side1 = side();
  w.seconds = SecondsSince(start);
  w.cpu1 = SampleProc(pid).cpuSeconds;
  return w;
}

// Starts the raw counting subscriber first and waits until the server has answered its PING, so
// its SUB is in place before the publisher sends anything. The rate is what that counter received
// in the window. check sets the publisher's own count against it.
Run PublishRun(const CoreSettings& s, const char* client, size_t bytes, int seq) {
  // seq gives each run a subject of its own, so the counter of this run sees no message published
  // on an earlier run's subject.
  const std::string subject = "bench.core.pub." + std::to_string(seq);
  const std::string size = std::to_string(bytes);
  Child counter("--core-child", {"count", s.nats, subject, size});
  counter.WaitReady("counting subscriber");
  Child pub("--core-child", {"pub", client, s.nats, subject, size});
  pub.WaitReady(client);
  Sleep(s.warmup);
  uint64_t p0 = 0, p1 = 0;
  const CpuWindow w = Measure(
      s.window, pub.pid(), [&] { return counter.count(0); }, &p0, &p1,
      [&] { return pub.count(0); });
  Run r;
  // Counts the refused publishes since the child started, not only those inside the window.
  r.errors = pub.shared().slots[0].errors.load();
  // The publisher is stopped before the counter's state is checked. The counter is killed by its
  // destructor on return.
  pub.Kill();
  if (counter.failed()) {
    std::fprintf(stderr, "core: counting subscriber failed: %s\n", counter.error().c_str());
  }
  // Example: 2,000,000 counted over 1.0 s gives a rate of 2,000,000/s. 0.8 CPU seconds gives 0.4
  // µs per message. A publisher count of 2,040,000 over the same span gives a check of 1.02.
  const uint64_t got = w.n1 - w.n0;
  r.rate = static_cast<double>(got) / w.seconds;
  // When nothing was received, cpuPerMsg and check stay 0.
  if (got > 0) {
    r.cpuPerMsg = (w.cpu1 - w.cpu0) * 1e6 / static_cast<double>(got);
    r.check = static_cast<double>(p1 - p0) / static_cast<double>(got);
  }
  return r;
}

// Runs one subscribing child against a flood publisher in this process. rate is what all the
// subscriptions together were handed in the window. check compares what they got, once the flood
// has drained, with sent times subs.
Run SubscribeRun(const CoreSettings& s, const char* client, size_t bytes, int subs, int seq) {
  const std::string subject = "bench.core.sub." + std::to_string(seq);
  Child sub("--core-child",
            {"sub", client, s.nats, subject, std::to_string(bytes), std::to_string(subs)});
  sub.WaitReady(client);
  ChildReceivers r(sub, subs);
  Flood flood(s.nats, subject, bytes);
  if (!flood.Probe(r)) {
    std::fprintf(stderr, "core: some %s subscriptions never received a probe\n", client);
    std::exit(1);
  }
  // As in the subscribe scenario: about 4 MiB (at least 512 messages) ahead
  // of each subscription, within libnats's default pending limits.
  flood.Start(r, subs, std::max<uint64_t>(512, (4u << 20) / bytes));
  Sleep(s.warmup);
  // Only the subscribing child's CPU is sampled; the flood's own cost stays in this process.
  const CpuWindow w = Measure(s.window, sub.pid(), [&] { return r.received(); });
  flood.Stop();
  // Each subscription on the subject gets its own copy of every message, so subs copies are
  // expected per send.
  const uint64_t expected = flood.sent() * static_cast<uint64_t>(subs);
  uint64_t last = r.received();
  // Lets the rest arrive. The loop ends once everything expected has arrived, or once nothing new
  // has come for 0.3 s; the quiet timer restarts on each increase.
  for (auto quiet = Clock::now(); SecondsSince(quiet) < 0.3 && last < expected;) {
    Sleep(0.01);
    if (r.received() != last) {
      last = r.received();
      quiet = Clock::now();
    }
  }
  Run out;
  const uint64_t got = w.n1 - w.n0;
  out.rate = static_cast<double>(got) / w.seconds;
  if (got > 0) out.cpuPerMsg = (w.cpu1 - w.cpu0) * 1e6 / static_cast<double>(got);
  // Example: 100,000 sent to 16 subscriptions expects 1,600,000, and 1,584,000 received gives
  // 0.99. Nothing sent gives 0.
  out.check = expected > 0 ? static_cast<double>(last) / static_cast<double>(expected) : 0;
  return out;
}

// Joins numbers formatted by Num, separated by single spaces, for the per-round ratio columns.
std::string Join(const std::vector<double>& v) {
  std::string s;
  for (double x : v) s += (s.empty() ? "" : " ") + Num(x);
  return s;
}

// Computes a over b for one field, pairing round i of a with round i of b. When b's value is not
// positive the ratio is 0, and the shorter list sets the length.
std::vector<double> Ratios(const std::vector<Run>& a, const std::vector<Run>& b,
                           double Run::*field) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    r.push_back(b[i].*field > 0 ? a[i].*field / (b[i].*field) : 0);
  }
  return r;
}

// Takes one field from each run, in round order.
std::vector<double> Of(const std::vector<Run>& runs, double Run::*field) {
  std::vector<double> v;
  for (const Run& r : runs) v.push_back(r.*field);
  return v;
}

// --- the children -----------------------------------------------------------------

int CorePublisher(Shared& sh, const std::string& url, const std::string& subject, size_t bytes) {
  std::string err;
  // Connects with default handlers; on failure err holds the reason and the child exits through
  // Fail.
  auto nc = natslayer::Connection::Connect(url, natslayer::ConnectionHandlers{}, &err);
  if (!nc) return Fail(sh, "connect: " + err);
  const std::string payload(bytes, 'p');
  Slot& slot = sh.slots[0];
  // ready is raised only once the connection is up, so the parent's warm-up starts against a live
  // connection.
  sh.ready.store(1);
  // count is stored once per 64 publishes, keeping shared-page stores off the inner loop. The
  // parent therefore sees a multiple of 64.
  for (uint64_t n = 0;;) {
    for (int i = 0; i < 64; ++i) {
      const natslayer::Status st = nc->Publish(subject, {}, nullptr, payload);
      if (!st.ok()) {
        slot.errors.fetch_add(1, std::memory_order_relaxed);
        // Other refusals are counted and publishing goes on. Only a closed connection ends the
        // child, with Fail's exit code 1.
        if (st.code() == natslayer::Status::Code::kClosed) return Fail(sh, st.text());
      }
    }
    n += 64;
    slot.count.store(n, std::memory_order_relaxed);
  }
}

// Runs the same loop as CorePublisher, through libnats. The payload length is converted to int
// once, outside the loop, because natsConnection_Publish takes an int.
int LibnatsPublisher(Shared& sh, const std::string& url, const std::string& subject, size_t bytes) {
  natsConnection* nc = nullptr;
  if (natsStatus st = natsConnection_ConnectTo(&nc, url.c_str()); st != NATS_OK) {
    return Fail(sh, std::string("connect: ") + natsStatus_GetText(st));
  }
  const std::string payload(bytes, 'p');
  const int len = static_cast<int>(bytes);
  Slot& slot = sh.slots[0];
  sh.ready.store(1);
  for (uint64_t n = 0;;) {
    for (int i = 0; i < 64; ++i) {
      if (natsConnection_Publish(nc, subject.c_str(), payload.data(), len) != NATS_OK) {
        slot.errors.fetch_add(1, std::memory_order_relaxed);
        // natsConnection_IsClosed tells a closed connection apart from other failed publishes.
        if (natsConnection_IsClosed(nc)) return Fail(sh, "connection closed");
      }
    }
    n += 64;
    slot.count.store(n, std::memory_order_relaxed);
  }
}

// Counts the messages of the measured size and touches one byte of each,
// so that both clients do the same work per message.
class CountingSink final : public natslayer::MessageSink {
 public:
  // One sink per subscription, each writing only to its own slot.
  CountingSink(Slot& slot, size_t bytes) : slot_(slot), bytes_(bytes) {}
  void OnMessage(const natslayer::MsgView& msg) override {
    if (msg.data.size() != bytes_) {
      // seen is a flag, not a count: it becomes 1 because allReceiving only compares it with zero.
      slot_.seen.store(1, std::memory_order_relaxed);
      return;
    }
    // sum_ makes each message's first byte actually read. Reading data[0] needs bytes_ > 0, and
    // the rows use 128 and 16384.
    sum_ += static_cast<unsigned char>(msg.data[0]);
    // n_ belongs to this sink, so the slot gets a plain store from its single writer.
    slot_.count.store(++n_, std::memory_order_relaxed);
  }
  uint64_t sum() const { return sum_; }

 private:
  Slot& slot_;
  const size_t bytes_;
  uint64_t n_ = 0;
  uint64_t sum_ = 0;
};

int CoreSubscriber(Shared& sh, const std::string& url, const std::string& subject, size_t bytes,
                   int subs) {
  // Each subscription gets sink i and slot i. sinks and handles stay on this frame, which never
  // returns after WaitToBeKilled, so the sinks the subscriptions point at stay alive.
  std::string err;
  auto nc = natslayer::Connection::Connect(url, natslayer::ConnectionHandlers{}, &err);
  if (!nc) return Fail(sh, "connect: " + err);
  std::vector<std::unique_ptr<CountingSink>> sinks;
  std::vector<std::unique_ptr<natslayer::Subscription>> handles;
  for (int i = 0; i < subs; ++i) {
    sinks.push_back(std::make_unique<CountingSink>(sh.slots[i], bytes));
    std::unique_ptr<natslayer::Subscription> h;
    const natslayer::Status st =
        natslayer::Subscription::Create(*nc, subject, "", sinks.back().get(), &h);
    if (!st.ok()) return Fail(sh, "subscribe: " + st.text());
    handles.push_back(std::move(h));
  }
  // Waits up to 5 s for the server's round trip, so every SUB is registered before ready is raised
  // and the parent starts probing.
  if (const natslayer::Status st = nc->FlushSync(std::chrono::seconds(5)); !st.ok()) {
    return Fail(sh, "flush: " + st.text());
  }
  sh.ready.store(1);
  WaitToBeKilled();
}

// The per-subscription closure for OnLibnatsMsg, the libnats side of CountingSink. Each one sits
// behind a unique_ptr, so the address given as closure stays fixed while the vector grows.
struct LibnatsSub {
  Slot* slot = nullptr;
  size_t bytes = 0;
  uint64_t n = 0;
  uint64_t sum = 0;
  natsSubscription* handle = nullptr;
};

// Called by libnats for each message of the subscription whose closure was passed. The message is
// destroyed here once it has been counted.
void OnLibnatsMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* s = static_cast<LibnatsSub*>(closure);
  if (static_cast<size_t>(natsMsg_GetDataLength(msg)) != s->bytes) {
    s->slot->seen.store(1, std::memory_order_relaxed);
  } else {
    s->sum += static_cast<unsigned char>(natsMsg_GetData(msg)[0]);
    s->slot->count.store(++s->n, std::memory_order_relaxed);
  }
  natsMsg_Destroy(msg);
}

int LibnatsSubscriber(Shared& sh, const std::string& url, const std::string& subject, size_t bytes,
                      int subs) {
  natsConnection* nc = nullptr;
  if (natsStatus st = natsConnection_ConnectTo(&nc, url.c_str()); st != NATS_OK) {
    return Fail(sh, std::string("connect: ") + natsStatus_GetText(st));
  }
  // all keeps the closures alive while libnats can still call back, which is until the process is
  // killed.
  std::vector<std::unique_ptr<LibnatsSub>> all;
  for (int i = 0; i < subs; ++i) {
    auto s = std::make_unique<LibnatsSub>();
    s->slot = &sh.slots[i];
    s->bytes = bytes;
    // Asynchronous subscriptions with libnats's defaults (a delivery thread
    // each, default pending limits).
    if (natsStatus st =
            natsConnection_Subscribe(&s->handle, nc, subject.c_str(), &OnLibnatsMsg, s.get());
        st != NATS_OK) {
      return Fail(sh, std::string("subscribe: ") + natsStatus_GetText(st));
    }
    all.push_back(std::move(s));
  }
  // As with FlushSync, the round trip ensures all subscriptions are registered before ready.
  if (natsStatus st = natsConnection_Flush(nc); st != NATS_OK) {
    return Fail(sh, std::string("flush: ") + natsStatus_GetText(st));
  }
  sh.ready.store(1);
  WaitToBeKilled();
}

// host and port of a nats://host:port URL.
bool HostPort(std::string_view url, std::string* host, std::string* port) {
  if (size_t sep = url.find("://"); sep != std::string_view::npos) url.remove_prefix(sep + 3);
  url = url.substr(0, url.find('/'));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  const size_t colon = url.rfind(':');
  // With no port there is no split, and the caller fails the child.
  if (colon == std::string_view::npos) return false;
  *host = std::string(url.substr(0, colon));
  *port = std::string(url.substr(colon + 1));
  if (host->size() > 2 && host->front() == '[') *host = host->substr(1, host->size() - 2);
  return true;
}

// Loops over short writes. An error or a zero-byte write returns false.
bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A subscriber on a plain socket that does nothing but count MSG
// operations of the measured size (and answer the server's PINGs), so that
// it costs as little as a subscriber can.
int RawCounter(Shared& sh, const std::string& url, const std::string& subject, size_t bytes) {
  std::string host, port;
  // Only the first resolved address is tried.
  if (!HostPort(url, &host, &port)) return Fail(sh, "bad url " + url);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    return Fail(sh, "resolve " + host);
  }
  const int fd = ::socket(res->ai_family, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    return Fail(sh, std::string("connect: ") + std::strerror(errno));
  }
  ::freeaddrinfo(res);
  // With verbose set to false the server sends no +OK replies. The PONG to the trailing PING comes
  // after the server has handled CONNECT and SUB, and that is when ready is set below.
  const std::string hello =
      "CONNECT {\"verbose\":false,\"pedantic\":false,\"protocol\":1}\r\nSUB " + subject +
      " 1\r\nPING\r\n";
  if (!WriteAll(fd, hello)) return Fail(sh, "write");

  // Reads up to 1 MiB at a time.
  std::vector<char> buf(1 << 20);
  std::string partial;  // a control line split across reads
  uint64_t skip = 0;    // payload bytes and CR LF still to pass over
  uint64_t n = 0;
  Slot& slot = sh.slots[0];
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got <= 0) return Fail(sh, got == 0 ? "EOF (slow consumer?)" : std::strerror(errno));
    const char* p = buf.data();
    const char* end = p + got;
    while (p < end) {
      // Payload bytes are passed over unread. skip lives outside the read loop, so a payload can
      // span several reads.
      if (skip > 0) {
        const uint64_t k = std::min<uint64_t>(skip, static_cast<uint64_t>(end - p));
        p += k;
        skip -= k;
        continue;
      }
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      // With no newline left, the fragment is kept and the next read continues it.
      if (lf == nullptr) {
        partial.append(p, end);
        break;
      }
      std::string_view line(p, static_cast<size_t>(lf - p));
      // A fragment from an earlier read is completed with this read's part, and the joined copy is
      // parsed instead.
      if (!partial.empty()) {
        partial.append(p, lf);
        line = partial;
      }
      p = lf + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // MSG <subject> <sid> [reply] <size>: the size is the last field with or without a reply
      // subject, so rfind(' ') finds it.
      if (line.size() > 4 && line.compare(0, 4, "MSG ") == 0) {
        const size_t sp = line.rfind(' ');
        uint64_t size = 0;
        // Example: "MSG bench.core.pub.3 1 128" gives size 128 and skip 130, the payload plus its
        // CR LF.
        for (char c : line.substr(sp + 1)) size = size * 10 + static_cast<uint64_t>(c - '0');
        skip = size + 2;
        // Messages of other sizes are passed over uncounted; this counter never sets seen.
        if (size == bytes) slot.count.store(++n, std::memory_order_relaxed);
      } else if (line.compare(0, 4, "PING") == 0) {
        if (!WriteAll(fd, "PONG\r\n")) return Fail(sh, "write");
      } else if (line.compare(0, 4, "PONG") == 0) {
        // The first PONG answers hello's PING; any later one stores the same value again.
        sh.ready.store(1);
      } else if (line.compare(0, 4, "-ERR") == 0) {
        // A server error ends the child, with the server's line as the message.
        return Fail(sh, std::string(line));
      }
      // Reached only after a whole line, so a used fragment never joins the next line.
      partial.clear();
    }
  }
}

}  // namespace

// Dispatches on ROLE and the exact argument count. Any client name other than core selects
// libnats.
int CoreChild(int argc, char** argv) {
  Shared& sh = *MapShared();
  const std::string role = argc > 0 ? argv[0] : "";
  if (role == "pub" && argc == 5) {
    const std::string client = argv[1];
    const size_t bytes = std::stoul(argv[4]);
    return client == "core" ? CorePublisher(sh, argv[2], argv[3], bytes)
                            : LibnatsPublisher(sh, argv[2], argv[3], bytes);
  }
  if (role == "sub" && argc == 6) {
    const std::string client = argv[1];
    const size_t bytes = std::stoul(argv[4]);
    // subs is capped at kMaxSlots, because each subscription needs a slot of its own.
    const int subs = std::min(std::stoi(argv[5]), kMaxSlots);
    return client == "core" ? CoreSubscriber(sh, argv[2], argv[3], bytes, subs)
                            : LibnatsSubscriber(sh, argv[2], argv[3], bytes, subs);
  }
  if (role == "count" && argc == 4) return RawCounter(sh, argv[1], argv[2], std::stoul(argv[3]));
  // An unknown role or a wrong count fails through the shared page, so the parent's WaitReady
  // prints this text.
  return Fail(sh, "bad arguments for " + role);
}

void CoreScenario(const CoreSettings& s) {
  // Each row's run captures s by reference and takes a client name and a sequence number that
  // gives every run its own subject.
  struct Row {
    std::string label;
    std::function<Run(const char* client, int seq)> run;
    const char* check;
  };
  const std::vector<Row> rows = {
      {"publish 128 B", [&](const char* c, int q) { return PublishRun(s, c, 128, q); },
       "published/received"},
      {"publish 16 KiB", [&](const char* c, int q) { return PublishRun(s, c, 16384, q); },
       "published/received"},
      {"subscribe 128 B x1 sub",
       [&](const char* c, int q) { return SubscribeRun(s, c, 128, 1, q); }, "received/sent"},
      {"subscribe 128 B x16 subs",
       [&](const char* c, int q) { return SubscribeRun(s, c, 128, 16, q); }, "received/sent"},
      {"subscribe 16 KiB x1 sub",
       [&](const char* c, int q) { return SubscribeRun(s, c, 16384, 1, q); }, "received/sent"},
      {"subscribe 16 KiB x16 subs",
       [&](const char* c, int q) { return SubscribeRun(s, c, 16384, 16, q); }, "received/sent"},
  };
  std::printf(
      "\n6. NATS core vs libnats %s, each client in a child process; %d rounds alternated, "
      "%.2f s windows after %.2f s warm-up; medians; ratio = core / libnats\n",
      nats_GetVersion(), s.rounds, s.window, s.warmup);
  // The column headers; the per-round columns are the rate ratios, then the CPU ratios.
  std::printf("  %-26s %12s %12s %6s %9s %9s %6s  %s\n", "", "core msg/s", "libnats", "ratio",
              "core us", "lib us", "cpu r", "per-round ratios: rate | cpu");
  std::fflush(stdout);
  int seq = 0;
  std::vector<std::string> checks;
  // NB_CORE_ROWS=<text>: only the rows whose label contains it.
  const char* only = std::getenv("NB_CORE_ROWS");
  for (const Row& row : rows) {
    // NB_CORE_ROWS is matched as a substring of the label. seq advances only for the rows that
    // run.
    if (only != nullptr && row.label.find(only) == std::string::npos) continue;
    std::vector<Run> core, lib;
    for (int r = 0; r < s.rounds; ++r) {
      // Even rounds run core first and odd rounds run libnats first, alternating the order.
      if (r % 2 == 0) {
        core.push_back(row.run("core", ++seq));
        Sleep(0.1);
        lib.push_back(row.run("libnats", ++seq));
      } else {
        lib.push_back(row.run("libnats", ++seq));
        Sleep(0.1);
        core.push_back(row.run("core", ++seq));
      }
      Sleep(0.1);
    }
    const auto rate = Ratios(core, lib, &Run::rate);
    const auto cpu = Ratios(core, lib, &Run::cpuPerMsg);
    // Takes medians of the per-round ratios rather than a ratio of medians.
    const double mr = Median(rate), mc = Median(cpu);
    // A row is met when core is at least as fast and uses less CPU per message; otherwise MISSED
    // is appended.
    const bool met = mr >= 1.0 && mc < 1.0;
    std::printf("  %-26s %12s %12s %6s %9s %9s %6s  %s | %s%s\n", row.label.c_str(),
                Num(Median(Of(core, &Run::rate))).c_str(), Num(Median(Of(lib, &Run::rate))).c_str(),
                Num(mr).c_str(), Num(Median(Of(core, &Run::cpuPerMsg))).c_str(),
                Num(Median(Of(lib, &Run::cpuPerMsg))).c_str(), Num(mc).c_str(), Join(rate).c_str(),
                Join(cpu).c_str(), met ? "" : "  MISSED");
    std::fflush(stdout);
    uint64_t errors = 0;
    for (const Run& r : core) errors += r.errors;
    for (const Run& r : lib) errors += r.errors;
    // Gives the lowest..highest check value across the rounds.
    const auto check = [](const std::vector<Run>& v) {
      const auto c = Of(v, &Run::check);
      return Num(*std::min_element(c.begin(), c.end())) + ".." +
             Num(*std::max_element(c.begin(), c.end()));
    };
    // Refused publishes from both clients together are appended only when there were any.
    checks.push_back("  " + row.label + ": " + row.check + " core " + check(core) + ", libnats " +
                     check(lib) +
                     (errors > 0 ? ", refused publishes " + std::to_string(errors) : ""));
  }
  std::printf("  (goal: ratio >= 1 and cpu ratio < 1 on every row)\n  checks, lowest..highest:\n");
  for (const auto& c : checks) std::printf("%s\n", c.c_str());
}

}  // namespace bench
