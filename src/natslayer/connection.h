// The one NATS connection of the process: our own client of the NATS
// protocol on Boost.Asio, over TCP, TLS, WebSocket or WebSocket over TLS.
//
// Connect() makes the first connection with the service's fixed settings
// (2 s connect and handshake time-outs, random server order, credentials
// from the URL's user information, echo and headers on) and does not retry
// a failed first connect. From then on the connection re-establishes
// itself whenever it is lost, for as long as it exists: unlimited attempts,
// 2 s plus jitter between passes through the servers, servers announced by
// the cluster added. Nothing a caller sends and no error a server reports
// closes it for good; only Drain() and Close() do.
//
// Threads: one I/O thread per connection reads, writes, keeps time (pings,
// reconnects) and runs every callback: the handlers given to Connect(), the
// reconnecting observers, the message sinks of subscriptions (see
// subscription.h) and Flush() completions, one at a time, in the order of
// the events. Callbacks must not block.
//
// Thread-safety: every public method may be called from any thread, any
// number at once, except where noted.
//
// Lifetime: the Connection must outlive every Subscription and JetStream
// made on it. Destroying it closes it for good and joins the I/O thread;
// the service itself never does (see host/service.cc).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "natslayer/out_buffer.h"
#include "natslayer/parser.h"
#include "natslayer/protocol.h"
#include "natslayer/server_pool.h"
#include "natslayer/status.h"
#include "natslayer/transport.h"
#include "natslayer/url_list.h"

namespace natslayer {

struct ConnectionHandlers {
  // The connection was lost (`err` is the cause: "EOF", the operating
  // system's reason, "nats: stale connection", ...) or closed for good
  // (`err` is "<nil>").
  std::function<void(const std::string& err)> disconnected;
  // The connection is back; `url` is the server's, without user information.
  std::function<void(const std::string& url)> reconnected;
};

// Settings that tests may change; the service always uses the defaults.
struct ConnectTuning {
  int64_t pingIntervalMs = 2 * 60 * 1000;
  int maxPingsOut = 2;
};

class MessageSink;
struct SubState;

class Connection : private ParserEvents {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{2000};
  static constexpr std::chrono::milliseconds kHandshakeTimeout{2000};
  static constexpr std::chrono::milliseconds kReconnectWait{2000};
  static constexpr std::chrono::milliseconds kReconnectJitter{100};
  static constexpr std::chrono::milliseconds kReconnectJitterTls{1000};
  // Publishes held while reconnecting: a publish is refused once this much
  // is held (the one accepted last may go past it).
  static constexpr size_t kReconnectBufSize = 8 * 1024 * 1024;
  // Bytes allowed to wait for the writer while connected (besides those it
  // is writing, at most as many again): publishers fill one buffer while
  // the other is written. A publisher that finds kMaxPending waiting waits
  // up to kPublishStall for the writer, then is refused; this is the
  // back-pressure that keeps publishers from outrunning the server, and
  // the small window keeps the buffers in the processor's caches.
  static constexpr size_t kMaxPending = 1024 * 1024;
  static constexpr std::chrono::milliseconds kPublishStall{2000};
  static constexpr std::chrono::milliseconds kDrainTimeout{30000};
  static constexpr std::chrono::milliseconds kDrainFlushTimeout{5000};
  // The server's maximum control line when its INFO names none.
  static constexpr size_t kDefaultMaxControlLine = 4096;

  // Connects to the servers of `natsURL` (NATS_URL syntax). On failure
  // returns nullptr and stores the error text in `*err`.
  static std::unique_ptr<Connection> Connect(std::string_view natsURL, ConnectionHandlers handlers,
                                             std::string* err, ConnectTuning tuning = {});

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Close(), then joins the I/O thread. REQUIRES: not on the I/O thread.
  ~Connection();

  // URL of the server connected to, without user information; "" while
  // not connected.
  std::string ConnectedUrl() const;

  // Whether the connection is up, or lost with reconnection attempts under
  // way; both false while draining and once closed.
  bool IsConnected() const;
  bool IsReconnecting() const;

  // The client id the current (or last) server gave this connection.
  uint64_t ClientId() const { return clientId_.load(std::memory_order_relaxed); }

  // Core publish. `reply` empty means none; `header` null means no header
  // block. Checked, in order: subject and reply (no blank, tab, CR or LF;
  // subject not empty), header support, closed, draining, maximum payload
  // (header block + data), maximum control line, reconnect buffer. On
  // success the message is in the outbound buffer (copied once) and goes
  // out shortly, or after the reconnection. Never blocks on the network,
  // except for the bounded wait when kMaxPending is reached.
  Status Publish(std::string_view subject, std::string_view reply, const Header* header,
                 std::string_view data);

  // Starts the orderly close and returns at once: when connected, the
  // subscriptions are unsubscribed and removed (kDrainTimeout bound), then
  // what is buffered is flushed (kDrainFlushTimeout bound), then the
  // connection closes for good; when reconnecting it closes at once; when
  // closed nothing happens.
  void Drain();

  // Closes for good at once; the disconnected handler gets "<nil>" when a
  // socket was open. Returns when done (REQUIRES: not on the I/O thread).
  void Close();

  // `done` runs on the I/O thread with an OK status once the server has
  // answered a PING written after everything the caller wrote before, or
  // with the error that prevented it (closed; lost before the answer).
  // While reconnecting, the PING goes out after the reconnection.
  void Flush(std::function<void(const Status&)> done);

  // Flush() for callers that may wait: the status, or a time-out.
  // REQUIRES: not on the I/O thread.
  Status FlushSync(std::chrono::milliseconds timeout);

  // Runs `fn` on the I/O thread, after whatever it is doing now. Tasks
  // posted before the connection is destroyed still run, after it has
  // closed for good, so they must cope with a closed connection.
  void Post(std::function<void()> fn);

  // Writes an error line about a subscription as the connection's error
  // reporter writes its own: "<text> on connection [<id>] for subscription
  // on <quoted subject>", straight to standard error, no timestamp.
  void ReportSubscriptionError(std::string_view text, std::string_view subject) const;

  // Observers of the connection entering the reconnecting state. They run
  // on the I/O thread before the disconnected handler. RemoveObserver()
  // never waits for an observer that is running, so an observer must guard
  // whatever it touches (e.g. through a weak_ptr). Ids are never 0.
  using ObserverId = uint64_t;
  ObserverId AddReconnectingObserver(std::function<void()> fn);
  void RemoveObserver(ObserverId id);

 private:
  friend class Subscription;

  enum class State {
    kConnecting,    // the first connect is under way
    kConnected,
    kReconnecting,  // lost; attempts run; publishes are held
    kDrainingSubs,  // Drain(): subscriptions being removed; publishing still works
    kDrainingPubs,  // Drain(): flushing what is buffered; publishing refused
    kClosed,        // for good
  };

  // What the server's INFO told us that publishing needs.
  struct ServerInfo {
    bool headers = false;
    size_t maxPayload = 1024 * 1024;
    size_t maxControlLine = kDefaultMaxControlLine;
  };

  // One attempt to connect to one server, from the dial to the PONG that
  // answers our CONNECT. Lives in connection.cc.
  class Attempt;

  Connection(ConnectionHandlers handlers, ConnectTuning tuning, const ServerList& list);

  // --- lifecycle, reconnection, events (connection.cc) ---
  void FirstConnect(size_t index, std::string lastErr, std::function<void(std::string)> done);
  void StartAttempt(size_t index, std::function<void(std::string err, bool refused)> failed);
  // The attempt on pool server `index` succeeded over `t` with `info`.
  void Established(size_t index, std::shared_ptr<Transport> t, const std::string& infoJson,
                   bool reconnect);
  void OnLoss(const std::string& err);
  void ScheduleReconnect();
  // Drain(), second phase: flush what is buffered, then close.
  void DrainPubs();
  void CloseForGood();
  void StartPingTimer();
  void OnPingTimer();
  void ApplyInfo(const std::string& json, bool initial);
  void ReportAsyncError(const std::string& text) const;
  std::chrono::milliseconds Jitter();

  // --- read loop (read_loop.cc) ---
  void StartRead();
  void OnRead(const ErrorCode& ec, size_t n, uint64_t generation);
  bool OnMsg(const MsgView& msg) override;
  bool OnPing() override;
  bool OnPong() override;
  bool OnInfo(std::string_view json) override;
  bool OnErr(std::string_view text) override;

  // --- write path (write_path.cc) ---
  // Makes sure a write of pending_ is under way or scheduled.
  // REQUIRES: mu_ held.
  void ScheduleWriteLocked();
  // On the I/O thread: writes pending_ when nothing is being written.
  void StartWrite();
  void OnWritten(const ErrorCode& ec, uint64_t generation);
  // Appends a PING with its waiter (null for our own pings).
  // REQUIRES: mu_ held, state kConnected or draining.
  void AppendPingLocked(std::function<void(const Status&)> waiter);
  // Fails every PONG waiter. REQUIRES: mu_ held; returns them for calling
  // outside the lock.
  std::vector<std::function<void(const Status&)>> TakeWaitersLocked();

  // --- set at construction, then immutable ---
  const ConnectionHandlers handlers_;
  const ConnectTuning tuning_;
  const ServerList list_;
  // Destroyed after every I/O object below it.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<asio::ssl::context> tls_;  // made on the first TLS use; I/O thread
  std::thread thread_;

  // --- I/O thread only ---
  ServerPool pool_;
  size_t current_ = 0;  // index of the server connected to, or last tried
  std::shared_ptr<Transport> transport_;
  // Counts transports. A completion of an earlier one finds it changed and
  // does nothing: its transport has been given up.
  uint64_t generation_ = 0;
  Parser parser_;
  std::vector<char> readBuf_;
  bool writing_ = false;  // a write is outstanding (of this or an earlier transport)
  int pingsOut_ = 0;
  size_t attemptsInPass_ = 0;  // reconnect attempts since the last pause
  bool usedTls_ = false;       // some attempt used TLS: the longer jitter applies
  asio::steady_timer pingTimer_{io_};
  asio::steady_timer reconnectTimer_{io_};
  asio::steady_timer drainTimer_{io_};
  std::shared_ptr<Attempt> attempt_;  // the attempt under way, if any
  std::mt19937 rng_;
  std::string lastAuthError_;  // reported once until the next success

  // --- guarded by mu_, the write lock ---
  mutable std::mutex mu_;
  std::condition_variable room_;  // a write completed, or the state changed
  State state_ = State::kConnecting;
  ServerInfo info_;
  std::string connectedUrl_;  // "" unless kConnected or draining
  ChunkPool chunks_;          // the buffers' chunks; outlives them
  OutBuffer pending_{chunks_};  // written next; while reconnecting, the reconnect buffer
  // The bytes being written: filled from pending_ by StartWrite, emptied by
  // the write's completion; the transport reads them meanwhile.
  OutBuffer inflight_{chunks_};
  bool writeScheduled_ = false;  // a StartWrite() is posted
  // One entry per PING written and not yet answered, in order.
  std::deque<std::function<void(const Status&)>> pongWaiters_;
  // Flush() callers while reconnecting: their PINGs go out after it.
  std::vector<std::function<void(const Status&)>> flushAfterReconnect_;

  // --- guarded by subsMu_; taken after mu_ when both are needed ---
  mutable std::mutex subsMu_;
  std::unordered_map<uint64_t, SubState*> subs_;  // registered subscriptions by sid
  uint64_t nextSid_ = 1;

  std::atomic<uint64_t> clientId_{0};

  std::mutex observersMu_;
  std::map<ObserverId, std::function<void()>> reconnectingObservers_;  // guarded by observersMu_
  ObserverId nextObserverId_ = 1;                                      // guarded by observersMu_
};

}  // namespace natslayer
