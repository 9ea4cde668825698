// The loads: closed-loop unary callers (gRPC or the NATS layer in this
// process), Subscribe stream readers, direct libnats subscribers and the
// libnats flood publisher.
#pragma once

#include <grpcpp/grpcpp.h>
#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "natslayer/jetstream.h"
#include "proto/nats.grpc.pb.h"
#include "support.h"

namespace bench {

using Stub = nats::NATSService::Stub;

// A libnats connection to `url` with libnats's defaults; exits the tool
// when it fails.
natsConnection* ConnectNats(const std::string& url);

// `n` stubs on `n` channels of their own (separate connections) to `address`.
std::vector<std::unique_ptr<Stub>> Connect(const std::string& address, int n);

// The outcomes of closed-loop callers. Only outcomes that arrive while
// `recording` count; a non-OK status and an in-band ok=false are counted
// apart, and neither counts as throughput.
struct Tally {
  std::atomic<bool> recording{false};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> ok{0};
  std::atomic<uint64_t> notOk{0};    // gRPC status other than OK
  std::atomic<uint64_t> okFalse{0};  // status OK, answer ok=false
  std::atomic<int> active{0};        // callers that have not seen `stop`
  std::mutex mu;
  std::condition_variable idle;
  std::string firstError;  // guarded by mu

  void Outcome(bool statusOk, bool answerOk, const std::string& err);
  void Finished();
};

// One caller: makes one call at a time, the next as soon as one ends.
class Caller {
 public:
  explicit Caller(Tally& t) : t_(t) {}
  virtual ~Caller() = default;
  void Next();
  // Latencies (µs) of the calls that ended while recording. Read only once
  // the callers have stopped.
  std::vector<double> latenciesUs;

 protected:
  virtual void Issue() = 0;
  // Called by Issue()'s completion, on any thread.
  void Done(bool statusOk, bool answerOk, const std::string& err);

 private:
  Tally& t_;
  Clock::time_point began_;
};

// The figures of one measured window.
struct Window {
  double seconds = 0;
  uint64_t ok = 0, notOk = 0, okFalse = 0;
  double serverCpuSeconds = 0;  // of the process measured
  std::vector<double> latenciesUs;
  std::string firstError;

  double rate() const { return seconds > 0 ? static_cast<double>(ok) / seconds : 0; }
  double cpuMicrosPerCall() const {
    return ok > 0 ? serverCpuSeconds * 1e6 / static_cast<double>(ok) : 0;
  }
};

// Starts `callers`, warms up, measures for `seconds` the callers' outcomes
// and the CPU time of process `pid` (0: this one), then stops the callers
// and waits for their last calls.
Window RunClosedLoop(std::vector<std::unique_ptr<Caller>>& callers, Tally& t, double warmup,
                     double seconds, pid_t pid);

// Publish callers: `n` over `stubs`, round robin.
std::vector<std::unique_ptr<Caller>> PublishCallers(const std::vector<std::unique_ptr<Stub>>& stubs,
                                                    int n, const std::string& subject,
                                                    size_t payload, Tally& t);
// JetStreamPublish callers, likewise.
std::vector<std::unique_ptr<Caller>> JetStreamCallers(
    const std::vector<std::unique_ptr<Stub>>& stubs, int n, const std::string& subject,
    size_t payload, Tally& t);
// Asynchronous JetStream publishes through the NATS layer in this process.
std::vector<std::unique_ptr<Caller>> DirectJetStreamCallers(natslayer::JetStream& js, int n,
                                                            const std::string& subject,
                                                            size_t payload, Tally& t);

// A receiving side of the Subscribe scenario: counts the messages that
// carry exactly `payload` bytes (the flood); any message at all marks its
// stream as receiving (the probes).
class Receivers {
 public:
  virtual ~Receivers() = default;
  virtual uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  virtual bool allReceiving() const = 0;

 protected:
  std::atomic<uint64_t> received_{0};
};

// Subscribe streams read as fast as they come. Ends them when it goes.
class StreamReaders final : public Receivers {
 public:
  // Opens `n` streams over `stubs`, round robin, stream i on subjectOf(i).
  StreamReaders(const std::vector<std::unique_ptr<Stub>>& stubs, int n, size_t payload,
                const std::function<std::string(int)>& subjectOf);
  ~StreamReaders() override;
  bool allReceiving() const override;
  // Streams that ended by themselves, and those of them with a non-OK status.
  int ended() const { return ended_.load(); }
  int endedNotOk() const { return endedNotOk_.load(); }

 private:
  class Reader;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::atomic<int> ended_{0};
  std::atomic<int> endedNotOk_{0};
  std::atomic<bool> closing_{false};
  std::atomic<int> open_{0};
  std::mutex mu_;
  std::condition_variable done_;
};

// Direct libnats subscribers: `n` subscriptions on `subject` on a
// connection of their own.
class NatsSubscribers final : public Receivers {
 public:
  NatsSubscribers(const std::string& url, const std::string& subject, int n, size_t payload);
  ~NatsSubscribers() override;
  bool allReceiving() const override;
  uint64_t messages() const { return all_.load(); }

 private:
  static void OnMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
  struct Sub {
    NatsSubscribers* owner;
    std::atomic<bool> receiving{false};
    natsSubscription* handle = nullptr;
  };
  size_t payload_;
  natsConnection* nc_ = nullptr;
  std::vector<std::unique_ptr<Sub>> subs_;
  std::atomic<uint64_t> all_{0};
};

// A libnats publisher on a connection of its own that floods a subject,
// staying at most `lead` messages ahead of what each receiving stream has
// got, so that whatever does not arrive was dropped, not merely late.
class Flood {
 public:
  Flood(const std::string& url, const std::string& subject, size_t payload);
  ~Flood();
  // Empty messages until every stream of `r` receives, at most 5 s. False
  // when some never did.
  bool Probe(const Receivers& r);
  void Start(const Receivers& r, int streams, uint64_t lead);
  void Stop();  // stops publishing and flushes
  uint64_t sent() const { return sent_.load(); }

 private:
  std::string subject_;
  std::string payload_;
  natsConnection* nc_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

// Calls that the server holds open: idle Subscribe streams or
// JetStreamPublish calls that get no answer. Cancelled when it goes.
class HeldCalls {
 public:
  explicit HeldCalls(const std::vector<std::unique_ptr<Stub>>& stubs);
  ~HeldCalls();
  // Opens idle streams on subjects idle.<first>...idle.<first+n-1>.
  void OpenStreams(int first, int n);
  // Starts JetStreamPublish calls on stall.<first>...; they wait ~forever.
  void StartStalledPublishes(int first, int n);
  // Calls that have already ended (none should while held).
  int ended() const { return ended_.load(); }
  // Streams whose response headers came: the service has them subscribed.
  int ready() const { return ready_.load(); }

 private:
  struct Stream;
  struct Unary;
  void Ended();
  const std::vector<std::unique_ptr<Stub>>& stubs_;
  std::vector<std::unique_ptr<Stream>> streams_;
  std::vector<std::unique_ptr<Unary>> unaries_;
  std::atomic<int> ended_{0};
  std::atomic<int> open_{0};
  std::atomic<int> ready_{0};
  std::mutex mu_;
  std::condition_variable done_;
};

}  // namespace bench
