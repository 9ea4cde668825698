// The connection's life: the first connect, each attempt's handshake, the
// loss of a connection and its re-establishment, pings, drain and close,
// and the lines that these events write. Everything here runs on the I/O
// thread unless it says otherwise.
#include "natslayer/connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <future>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/quote.h"
#include "natslayer/errors.h"
#include "natslayer/subscription.h"

namespace natslayer {
namespace {

// A string shorter than the prefix compares unequal, since substr stops at its end:
// StartsWith("nats", "nats: ") is false.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

// ---------------------------------------------------------------------------
// One attempt: dial, TLS and WebSocket as the URL and the server ask, INFO,
// CONNECT and PING, then PONG (success) or -ERR (the server refused us).
// The whole handshake after the dial gets kHandshakeTimeout. Owned by its
// pending handlers and by Connection::attempt_.

class Connection::Attempt : public std::enable_shared_from_this<Attempt>, private ParserEvents {
 public:
  // err "" and a transport on success; else the error, and whether it was a
  // refused dial.
  using Done = std::function<void(std::string err, bool refused, std::shared_ptr<Transport>,
                                  std::string infoJson)>;

  // The attempt keeps a reference to its Connection, which must outlive it; handshake reads go
  // through buf_, 4096 bytes at a time.
  Attempt(Connection& c, const PoolServer& server, std::string userInfo, Done done)
      : c_(c),
        server_(server),
        userInfo_(std::move(userInfo)),
        timer_(c.io_),
        buf_(4096),
        done_(std::move(done)) {}

  // Each pending handler holds a shared_ptr to the attempt, so it stays alive until its last
  // callback has run, even after the connection drops attempt_.
  void Start() {
    AsyncDial(c_.io_, server_.endpoint, kConnectTimeout,
              [self = shared_from_this()](DialError e, std::shared_ptr<Transport> t) {
                self->OnDialed(std::move(e), std::move(t));
              });
  }

  // Gives up; `done` is called with an error (which the connection, closed
  // by then, ignores).
  void Cancel() { Fail("cancelled"); }

 private:
  bool WebSocket() const { return c_.list_.websocket; }

  // A dial that completes after Cancel() or a failure finds finished_ set and closes its transport
  // at once. From here on the handshake timer runs: on expiry it only marks timedOut_ and closes
  // the transport, and the failing read, TLS step or upgrade then reports kTimeout instead of its
  // own error.
  void OnDialed(DialError e, std::shared_ptr<Transport> t) {
    if (finished_) {
      if (t) t->Close();
      return;
    }
    if (!t) {
      Fail(std::move(e.text), e.refused);
      return;
    }
    t_ = std::move(t);
    timer_.expires_after(kHandshakeTimeout);
    timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
      if (ec || self->finished_) return;
      self->timedOut_ = true;
      self->t_->Close();
    });
    if (!WebSocket()) {
      ReadMore();
      return;
    }
    // WebSocket: TLS first when the URL or the list asks for it, then the
    // upgrade; the server greets inside the WebSocket.
    auto upgrade = [self = shared_from_this()] {
      self->t_->StartWebSocket(self->server_.endpoint, self->server_.parts.path,
                               [self](std::string err) {
                                 if (!err.empty()) {
                                   self->Fail(self->timedOut_ ? std::string(errtext::kTimeout)
                                                              : std::move(err));
                                   return;
                                 }
                                 self->ReadMore();
                               });
    };
    // For WebSocket, TLS is decided here only, before the upgrade; AfterInfo() skips its TLS step
    // for WebSocket lists.
    if (server_.parts.scheme == "wss" || c_.list_.tlsRequired) {
      StartTls(std::move(upgrade));
    } else {
      upgrade();
    }
  }

  // The TLS context is made once per connection and kept for later attempts. usedTls_ sets
  // tls_required in CONNECT, and the connection-wide flag widens the reconnect jitter from then
  // on.
  void StartTls(std::function<void()> next) {
    if (!c_.tls_) c_.tls_ = MakeTlsContext();
    usedTls_ = true;
    c_.usedTls_ = true;
    t_->StartTls(*c_.tls_, server_.endpoint,
                 [self = shared_from_this(), next = std::move(next)](std::string err) {
                   if (!err.empty()) {
                     self->Fail(self->timedOut_ ? std::string(errtext::kTimeout) : std::move(err));
                     return;
                   }
                   next();
                 });
  }

  void ReadMore() {
    t_->AsyncReadSome(asio::buffer(buf_),
                      [self = shared_from_this()](const ErrorCode& ec, size_t n) {
                        self->OnRead(ec, n);
                      });
  }

  // Feeding the parser may end the attempt (PONG or -ERR), hence the second finished_ check. After
  // the first INFO, reading stops until AfterInfo() has settled TLS and sent CONNECT.
  void OnRead(const ErrorCode& ec, size_t n) {
    if (finished_) return;
    if (ec) {
      Fail(timedOut_ ? std::string(errtext::kTimeout) : t_->LossText(ec));
      return;
    }
    if (std::string err = parser_.Feed(std::string_view(buf_.data(), n), *this); !err.empty()) {
      Fail(std::move(err));
      return;
    }
    if (finished_) return;
    if (phase_ == Phase::kGotInfo) {
      AfterInfo();
      return;
    }
    ReadMore();
  }

  // INFO read: TLS when the server or the list demands it, then CONNECT.
  void AfterInfo() {
    // Parsed without exceptions: malformed JSON yields a value that is not an object, which fails
    // the attempt.
    const nlohmann::json info = nlohmann::json::parse(info_, nullptr, false);
    if (!info.is_object()) {
      Fail("nats: protocol error: invalid INFO");
      return;
    }
    // tls_available alone counts as an offer. A list requiring TLS with an INFO holding neither
    // key fails with kSecureWanted; tls_required from the server starts TLS even when the list
    // does not ask for it.
    const bool serverTls = info.value("tls_required", false);
    const bool serverOffers = serverTls || info.value("tls_available", false);
    if (!WebSocket() && (serverTls || c_.list_.tlsRequired)) {
      if (!serverOffers) {
        Fail(std::string(errtext::kSecureWanted));
        return;
      }
      StartTls([self = shared_from_this()] { self->SendConnect(); });
      return;
    }
    SendConnect();
  }

  // Credentials split at the first colon, so a password may hold more colons: "alice:s%40cret"
  // gives user "alice" and password "s@cret". Without a colon, non-empty user info is a token;
  // empty user info sends neither.
  void SendConnect() {
    ConnectOptions opts;
    opts.tlsRequired = usedTls_;
    const size_t colon = userInfo_.find(':');
    if (colon != std::string::npos) {
      opts.user = PercentDecode(std::string_view(userInfo_).substr(0, colon));
      opts.pass = PercentDecode(std::string_view(userInfo_).substr(colon + 1));
    } else if (!userInfo_.empty()) {
      opts.token = PercentDecode(userInfo_);
    }
    // CONNECT and PING go out in one write, and out_ and outBufs_ are members so that they outlive
    // it. Only a write error is handled here; success shows on the read side when PONG comes.
    out_ = ConnectLine(opts);
    out_.append(kPing);
    outBufs_.assign(1, asio::buffer(out_));
    phase_ = Phase::kWaitPong;
    parser_.Reset();
    t_->AsyncWrite(outBufs_, [self = shared_from_this()](const ErrorCode& ec, size_t) {
      if (ec && !self->finished_) {
        self->Fail(self->timedOut_ ? std::string(errtext::kTimeout) : self->t_->LossText(ec));
      }
    });
    ReadMore();
  }

  // Every INFO replaces info_, so one arriving after CONNECT is the one handed to done.
  bool OnInfo(std::string_view json) override {
    info_.assign(json);
    if (phase_ == Phase::kWaitInfo) {
      phase_ = Phase::kGotInfo;
      return false;  // nothing else comes before our CONNECT
    }
    return true;
  }

  // done_ is moved out before it is called, so it runs at most once and what it captured is
  // released with it.
  bool OnPong() override {
    if (phase_ != Phase::kWaitPong) {
      Fail("nats: protocol error: PONG before INFO");
      return false;
    }
    finished_ = true;
    timer_.cancel();
    Done done = std::move(done_);
    done(std::string(), false, std::move(t_), std::move(info_));
    return false;
  }

  // The "nats: " prefix is what ScheduleReconnect() looks for to pick out a refused
  // authentication.
  bool OnErr(std::string_view text) override {
    Fail("nats: " + std::string(text));
    return false;
  }

  bool OnMsg(const MsgView&) override { return true; }
  bool OnPing() override { return true; }

  // Idempotent through finished_; refused is true only for a refused dial, which FirstConnect()
  // does not count as an error.
  void Fail(std::string err, bool refused = false) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    if (t_) t_->Close();
    Done done = std::move(done_);
    done(std::move(err), refused, nullptr, std::string());
  }

  enum class Phase { kWaitInfo, kGotInfo, kWaitPong };

  Connection& c_;
  const PoolServer server_;
  const std::string userInfo_;
  asio::steady_timer timer_;
  std::vector<char> buf_;
  Done done_;
  std::shared_ptr<Transport> t_;
  Parser parser_;
  Phase phase_ = Phase::kWaitInfo;
  std::string info_;
  std::string out_;  // CONNECT and PING, alive until written
  std::vector<asio::const_buffer> outBufs_;
  // timedOut_ is set only by the handshake timer; finished_ makes Fail() and success exclusive.
  bool timedOut_ = false;
  bool finished_ = false;
  bool usedTls_ = false;
};

// ---------------------------------------------------------------------------

Connection::Connection(ConnectionHandlers handlers, ConnectTuning tuning, const ServerList& list)
    : handlers_(std::move(handlers)),
      tuning_(tuning),
      list_(list),
      work_(asio::make_work_guard(io_)),
      readBuf_(64 * 1024),
      rng_(std::random_device{}()) {}

// Blocks the caller until the first connect succeeds or fails: the I/O thread starts,
// FirstConnect() is posted to it, and the result comes back through a promise. Capturing result by
// reference holds because Connect() waits on the future before returning.
std::unique_ptr<Connection> Connection::Connect(std::string_view natsURL,
                                                ConnectionHandlers handlers, std::string* err,
                                                ConnectTuning tuning) {
  ServerList list;
  if (std::string e = ParseServerList(natsURL, &list); !e.empty()) {
    *err = std::move(e);
    return nullptr;
  }
  std::unique_ptr<Connection> conn(new Connection(std::move(handlers), tuning, list));
  if (std::string e = conn->pool_.Init(list, conn->rng_); !e.empty()) {
    *err = std::move(e);
    return nullptr;
  }
  conn->thread_ = std::thread([c = conn.get()] { c->io_.run(); });

  std::promise<std::string> result;
  std::future<std::string> outcome = result.get_future();
  asio::post(conn->io_, [c = conn.get(), &result] {
    c->FirstConnect(0, std::string(), [&result](std::string e) { result.set_value(std::move(e)); });
  });
  std::string e = outcome.get();
  if (!e.empty()) {
    *err = std::move(e);
    return nullptr;  // the destructor stops the I/O thread
  }
  return conn;
}

// Close() stops all activity first; dropping the work guard then lets io_.run() return so the
// thread can be joined.
Connection::~Connection() {
  Close();
  work_.reset();
  if (thread_.joinable()) thread_.join();
}

// Tries each server once, in pool order, by recursing from the attempt's callback. The last server
// tried decides the error: if server 0 fails with an error and server 1 refuses the dial, the
// error is cleared and the result is kNoServers.
void Connection::FirstConnect(size_t index, std::string lastErr,
                              std::function<void(std::string)> done) {
  if (state_ == State::kClosed) {
    done(std::string(errtext::kConnectionClosed));
    return;
  }
  if (index == pool_.size()) {
    done(lastErr.empty() ? std::string(errtext::kNoServers) : std::move(lastErr));
    return;
  }
  current_ = index;
  attempt_ = std::make_shared<Attempt>(
      *this, pool_.at(index), pool_.UserInfoFor(pool_.at(index)),
      [this, index, done = std::move(done)](std::string err, bool refused,
                                            std::shared_ptr<Transport> t, std::string info) {
        attempt_.reset();
        // An attempt that succeeds after Close() falls through to the next index, where the closed
        // state is reported as kConnectionClosed.
        if (t && state_ != State::kClosed) {
          Established(index, std::move(t), info, /*reconnect=*/false);
          done(std::string());
          return;
        }
        // The error of the last server tried decides; a refused dial is
        // no error, which leaves "no servers available".
        FirstConnect(index + 1, refused ? std::string() : std::move(err), done);
      });
  attempt_->Start();
}

// Bumping generation_ makes the timers of an earlier transport do nothing. The rebuilt queue holds
// one SUB per subscription, each followed by its UNSUB limit if it has one, then publishes held
// while reconnecting, then one PING per flush waiter.
void Connection::Established(size_t index, std::shared_ptr<Transport> t,
                             const std::string& infoJson, bool reconnect) {
  current_ = index;
  transport_ = std::move(t);
  ++generation_;
  parser_.Reset();
  pingsOut_ = 0;
  attemptsInPass_ = 0;
  lastAuthError_.clear();
  ApplyInfo(infoJson, /*initial=*/true);
  const std::string url = pool_.at(index).displayUrl;
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = State::kConnected;
    connectedUrl_ = url;
    // Subscriptions first, then what was held while reconnecting.
    std::string out;
    {
      std::lock_guard<std::mutex> subsLock(subsMu_);
      for (const auto& [sid, s] : subs_) {
        AppendSub(&out, s->subject, s->queue, sid);
        // A limit goes to the server as the messages still due: max 10 with 4 delivered sends
        // UNSUB 6. Above kMaxUnsubCount, serverCounts stays false and no UNSUB is sent.
        if (s->max > 0) {
          const uint64_t left = s->max - s->delivered;
          s->serverCounts = left <= kMaxUnsubCount;
          if (s->serverCounts) AppendUnsub(&out, sid, left);
        }
      }
    }
    // held takes what was queued, pending_ gets the SUB lines, and held follows them. mu_ is taken
    // before subsMu_, as in Drain() and CloseForGood().
    OutBuffer held(chunks_);
    held.Swap(pending_);
    pending_.Append(out);
    pending_.AppendAll(held);
    for (auto& waiter : flushAfterReconnect_) AppendPingLocked(std::move(waiter));
    flushAfterReconnect_.clear();
    ScheduleWriteLocked();
  }
  // The reconnected handler runs only for reconnects, never for the first connect.
  room_.notify_all();
  StartRead();
  StartPingTimer();
  if (reconnect && handlers_.reconnected) handlers_.reconnected(url);
}

// Malformed INFO is ignored. With initial true, info_ is reset first so that values from a
// previous server do not carry over; otherwise fields absent from the INFO keep their values. Only
// positive integers are taken for the size limits.
void Connection::ApplyInfo(const std::string& json, bool initial) {
  const nlohmann::json info = nlohmann::json::parse(json, nullptr, false);
  if (!info.is_object()) return;
  if (auto it = info.find("client_id"); it != info.end() && it->is_number_unsigned()) {
    clientId_.store(it->get<uint64_t>(), std::memory_order_relaxed);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (initial) info_ = ServerInfo();
    if (auto it = info.find("headers"); it != info.end() && it->is_boolean()) {
      info_.headers = it->get<bool>();
    }
    if (auto it = info.find("max_payload"); it != info.end() && it->is_number_integer() &&
                                            it->get<int64_t>() > 0) {
      info_.maxPayload = static_cast<size_t>(it->get<int64_t>());
    }
    if (auto it = info.find("max_control_line"); it != info.end() && it->is_number_integer() &&
                                                 it->get<int64_t>() > 0) {
      info_.maxControlLine = static_cast<size_t>(it->get<int64_t>());
    }
    parser_.SetMaxPayload(std::max(Parser::kDefaultMaxPayload, info_.maxPayload));
  }
  // Servers of the cluster: for WebSocket clients the server lists its
  // WebSocket addresses.
  std::vector<std::string> announced;
  // connect_urls are always taken and ws_connect_urls only for a WebSocket list; both are added
  // relative to the current server.
  for (const char* key : {"connect_urls", "ws_connect_urls"}) {
    auto it = info.find(key);
    if (it == info.end() || !it->is_array()) continue;
    if (std::string_view(key) == "ws_connect_urls" && !list_.websocket) continue;
    for (const auto& u : *it) {
      if (u.is_string()) announced.push_back(u.get<std::string>());
    }
  }
  if (!announced.empty()) pool_.AddAnnounced(announced, pool_.at(current_));
}

// A loss while draining ends the connection for good instead of reconnecting. A loss in any state
// but kConnected is ignored, so each transport's loss is handled once.
void Connection::OnLoss(const std::string& err) {
  if (state_ == State::kDrainingSubs || state_ == State::kDrainingPubs) {
    CloseForGood();
    return;
  }
  if (state_ != State::kConnected) return;
  ++generation_;
  transport_->Close();
  transport_.reset();
  pingTimer_.cancel();
  parser_.Reset();
  std::vector<std::function<void(const Status&)>> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = State::kReconnecting;
    connectedUrl_.clear();
    // What was not written is given up with the socket: held publishes
    // start afresh, and no SUB, UNSUB or PING of the lost connection is
    // sent on the next one.
    pending_.Clear();
    // When a write is in flight, marking a write scheduled leaves it to that write's completion to
    // look at the queue again.
    writeScheduled_ = writing_;  // an outstanding write's completion looks again
    // Flush waiters hear kUnavailable with the loss text. They and the observers are called
    // outside the locks, the observers from a copy so that they may add or remove observers.
    waiters = TakeWaitersLocked();
  }
  room_.notify_all();
  for (auto& w : waiters) w(Status(Status::Code::kUnavailable, err));

  std::vector<std::function<void()>> observers;
  {
    std::lock_guard<std::mutex> lock(observersMu_);
    for (const auto& [id, fn] : reconnectingObservers_) observers.push_back(fn);
  }
  for (const auto& fn : observers) fn();
  if (handlers_.disconnected) handlers_.disconnected(err);
  attemptsInPass_ = 0;
  ScheduleReconnect();
}

// Uniform over [0, bound) milliseconds; the larger TLS bound applies once any attempt has used TLS
// or the list requires it.
std::chrono::milliseconds Connection::Jitter() {
  const auto bound = usedTls_ || list_.tlsRequired ? kReconnectJitterTls : kReconnectJitter;
  std::uniform_int_distribution<int64_t> pick(0, bound.count() - 1);
  return std::chrono::milliseconds(pick(rng_));
}

void Connection::ScheduleReconnect() {
  if (state_ != State::kReconnecting) return;
  const size_t next = pool_.Next(current_);
  // A pause before the attempt that completes a pass through the servers
  // (with one server, before every attempt); the others follow at once.
  std::chrono::milliseconds wait{0};
  // Traced with 3 servers and attemptsInPass_ at 0: the first two attempts go at once (counter 1,
  // then 2), and the third waits kReconnectWait plus jitter and resets the counter. With one
  // server, every attempt waits.
  if (attemptsInPass_ + 1 >= pool_.size()) {
    attemptsInPass_ = 0;
    wait = kReconnectWait + Jitter();
  } else {
    ++attemptsInPass_;
  }
  reconnectTimer_.expires_after(wait);
  reconnectTimer_.async_wait([this, next](const ErrorCode& ec) {
    // Both the timer and the attempt check the state again, so a Close() or Drain() in between
    // stops the cycle.
    if (ec || state_ != State::kReconnecting) return;
    current_ = next;
    attempt_ = std::make_shared<Attempt>(
        *this, pool_.at(next), pool_.UserInfoFor(pool_.at(next)),
        [this, next](std::string err, bool /*refused*/, std::shared_ptr<Transport> t,
                     std::string info) {
          attempt_.reset();
          if (state_ != State::kReconnecting) return;
          if (t) {
            Established(next, std::move(t), info, /*reconnect=*/true);
            return;
          }
          // A failed attempt writes nothing, except that a server refusing
          // our credentials is reported (once until the next success).
          if (StartsWith(err, "nats: ")) {
            // The prefix has six characters, and AuthErrorText() is empty for other errors.
            // Established() clears lastAuthError_, so the same refusal is reported again only
            // after a success.
            const std::string auth = AuthErrorText(std::string_view(err).substr(6));
            if (!auth.empty() && auth != lastAuthError_) {
              lastAuthError_ = auth;
              ReportAsyncError(auth);
            }
          }
          ScheduleReconnect();
        });
    attempt_->Start();
  });
}

void Connection::StartPingTimer() {
  pingTimer_.expires_after(std::chrono::milliseconds(tuning_.pingIntervalMs));
  // The captured generation makes a timer armed for an earlier transport do nothing.
  pingTimer_.async_wait([this, gen = generation_](const ErrorCode& ec) {
    if (ec || gen != generation_) return;
    OnPingTimer();
  });
}

void Connection::OnPingTimer() {
  if (state_ != State::kConnected && state_ != State::kDrainingSubs &&
      state_ != State::kDrainingPubs) {
    return;
  }
  // pingsOut_ is reset by Established(). With maxPingsOut 2 and pingsOut_ not lowered in between,
  // the third tick declares the connection stale.
  if (pingsOut_ >= tuning_.maxPingsOut) {
    OnLoss(std::string(errtext::kStaleConnection));
    return;
  }
  ++pingsOut_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    AppendPingLocked(nullptr);
  }
  StartPingTimer();
}

// Returns at once; the work runs on the I/O thread. When connected, every subscription is
// unsubscribed and forgotten, a PING marks the end of their messages, and kDrainTimeout bounds the
// wait for its answer. Without a connection it closes, and a second Drain() changes nothing.
void Connection::Drain() {
  asio::post(io_, [this] {
    switch (state_) {
      case State::kConnected: {
        {
          std::lock_guard<std::mutex> lock(mu_);
          state_ = State::kDrainingSubs;
          {
            std::lock_guard<std::mutex> subsLock(subsMu_);
            for (auto& [sid, s] : subs_) {
              std::string unsub;
              AppendUnsub(&unsub, sid);
              pending_.Append(unsub);
              s->registered = false;
            }
            subs_.clear();
          }
          // Once the server has answered this PING, every message it sent
          // for the subscriptions has arrived: on to the publishes.
          AppendPingLocked([this](const Status&) { asio::post(io_, [this] { DrainPubs(); }); });
        }
        drainTimer_.expires_after(kDrainTimeout);
        drainTimer_.async_wait([this](const ErrorCode& ec) {
          if (!ec) DrainPubs();
        });
        break;
      }
      case State::kConnecting:
      case State::kReconnecting:
        CloseForGood();
        break;
      default:
        break;
    }
  });
}

// Reached from the PING's callback or the drain timer, whichever comes first; the state check
// makes the other a no-op, as it does when that callback runs after a loss or close. With nothing
// queued or being written it closes now, otherwise after kDrainFlushTimeout.
void Connection::DrainPubs() {
  if (state_ != State::kDrainingSubs) return;
  bool idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = State::kDrainingPubs;
    idle = pending_.empty() && !writing_;
  }
  room_.notify_all();
  if (idle) {
    CloseForGood();
    return;
  }
  drainTimer_.expires_after(kDrainFlushTimeout);
  drainTimer_.async_wait([this](const ErrorCode& ec) {
    if (!ec) CloseForGood();
  });
}

// From another thread it posts CloseForGood() and blocks until the I/O thread has run it.
void Connection::Close() {
  // Without an I/O thread (a list that failed before it started) there is
  // nobody to post to, and nothing that could race.
  if (io_.get_executor().running_in_this_thread() || !thread_.joinable()) {
    CloseForGood();
    return;
  }
  std::promise<void> done;
  std::future<void> closed = done.get_future();
  asio::post(io_, [this, &done] {
    CloseForGood();
    done.set_value();
  });
  closed.wait();
}

// Idempotent. The attempt is moved out first, so a local reference keeps it alive while Cancel()
// runs its callback. Every waiter, including those held for a reconnect, hears kClosed.
// disconnected gets "<nil>" only when a transport was open, so closing while reconnecting reports
// nothing more.
void Connection::CloseForGood() {
  if (state_ == State::kClosed) return;
  const bool hadSocket = transport_ != nullptr;
  ++generation_;
  if (transport_) {
    transport_->Close();
    transport_.reset();
  }
  pingTimer_.cancel();
  reconnectTimer_.cancel();
  drainTimer_.cancel();
  if (attempt_) {
    std::shared_ptr<Attempt> a = std::move(attempt_);
    a->Cancel();
  }
  std::vector<std::function<void(const Status&)>> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = State::kClosed;
    connectedUrl_.clear();
    pending_.Clear();
    waiters = TakeWaitersLocked();
    for (auto& w : flushAfterReconnect_) waiters.push_back(std::move(w));
    flushAfterReconnect_.clear();
    std::lock_guard<std::mutex> subsLock(subsMu_);
    for (auto& [sid, s] : subs_) s->registered = false;
    subs_.clear();
  }
  room_.notify_all();
  const Status closed(Status::Code::kClosed, errtext::kConnectionClosed);
  for (auto& w : waiters) w(closed);
  if (hadSocket && handlers_.disconnected) handlers_.disconnected("<nil>");
}

// The state accessors read under mu_, so any thread may call them.
std::string Connection::ConnectedUrl() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connectedUrl_;
}

bool Connection::IsConnected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ == State::kConnected;
}

bool Connection::IsReconnecting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ == State::kReconnecting;
}

void Connection::Post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

// Writes a raw line naming the client id taken from the latest INFO.
void Connection::ReportAsyncError(const std::string& text) const {
  common::WriteRawLine(common::Sprintf("%s on connection [%llu]", text.c_str(),
                                       static_cast<unsigned long long>(ClientId())));
}

void Connection::ReportSubscriptionError(std::string_view text, std::string_view subject) const {
  common::WriteRawLine(common::Sprintf(
      "%.*s on connection [%llu] for subscription on %s", static_cast<int>(text.size()),
      text.data(), static_cast<unsigned long long>(ClientId()), common::Quote(subject).c_str()));
}

// Each call takes the next id; the observer is called from OnLoss() on each loss of an established
// connection.
Connection::ObserverId Connection::AddReconnectingObserver(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(observersMu_);
  const ObserverId id = nextObserverId_++;
  reconnectingObservers_.emplace(id, std::move(fn));
  return id;
}

// gone is declared before the lock, so the function is destroyed after observersMu_ is released;
// an unknown id does nothing.
void Connection::RemoveObserver(ObserverId id) {
  std::function<void()> gone;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(observersMu_);
  auto it = reconnectingObservers_.find(id);
  if (it == reconnectingObservers_.end()) return;
  gone = std::move(it->second);
  reconnectingObservers_.erase(it);
}

}  // namespace natslayer
