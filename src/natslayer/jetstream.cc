#include "natslayer/jetstream.h"

#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "common/timer_queue.h"
#include "natslayer/errors.h"
#include "natslayer/received_header.h"

namespace natslayer {
namespace {

constexpr int64_t kDefaultRequestWaitNanos = 5'000'000'000;
constexpr std::string_view kInboxPrefix = "_INBOX.";
constexpr const char* kExpectedStreamHeader = "Nats-Expected-Stream";
constexpr const char* kTTLHeader = "Nats-TTL";

// Sets `name` to `value`, replacing an entry of exactly that name.
void SetHeader(Header& header, std::string_view name, std::string_view value) {
  for (auto& [k, v] : header) {
    if (k == name) {
      v = value;
      return;
    }
  }
  header.emplace_back(name, value);
}

// The outcome that an answer on the acknowledgement subscription carries.
PubAckResult ReadAnswer(const MsgView& msg) {
  PubAckResult r;
  if (msg.data.empty() && msg.hasHeader) {
    ReceivedHeader fields;
    if (DecodeHeaderBlock(msg.header, &fields) == HeaderDecode::kDecoded) {
      for (const auto& [name, value] : fields) {
        if (name == "Status" && value == "503") {
          r.err = errtext::kNoResponders;
          return r;
        }
      }
    }
  }
  const nlohmann::json doc = nlohmann::json::parse(msg.data, nullptr, /*allow_exceptions=*/false);
  r.err = errtext::kInvalidPubAck;
  if (!doc.is_object()) return r;
  if (auto e = doc.find("error"); e != doc.end() && !e->is_null()) {
    if (!e->is_object()) return r;
    auto d = e->find("description");
    if (d != e->end() && !d->is_string()) return r;
    r.err = "nats: " + (d == e->end() ? std::string() : d->get<std::string>());
    return r;
  }
  auto stream = doc.find("stream");
  if (stream == doc.end() || !stream->is_string() ||
      stream->get_ref<const std::string&>().empty()) {
    return r;
  }
  uint64_t seq = 0;
  if (auto s = doc.find("seq"); s != doc.end() && !s->is_null()) {
    if (!s->is_number_unsigned()) return r;
    seq = s->get<uint64_t>();
  }
  r.err.clear();
  r.stream = stream->get<std::string>();
  r.seq = seq;
  return r;
}

}  // namespace

std::string RandomLabel(size_t n) {
  static constexpr std::string_view kAlphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string out(n, '0');
  for (char& c : out) c = kAlphabet[pick(rng)];
  return out;
}

// ---------------------------------------------------------------------------

void PendingAck::OnOutcome(Callback fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!result_) {
      fn_ = std::move(fn);
      return;
    }
  }
  fn(*result_);  // result_ never changes once set
}

void PendingAck::Resolve(PubAckResult result) {
  Callback fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (result_) return;
    result_ = std::move(result);
    fn = std::move(fn_);
  }
  if (fn) fn(*result_);
}

// ---------------------------------------------------------------------------

// The outstanding table of one context and the publishes held over its
// limit. Callbacks reach it through weak pointers, so it goes with its
// context; its destructor calls nothing of the connection.
//
// Locking: mu_ guards the table and the held publishes. It is never held
// while publishing or while calling out (Published, PendingAck callbacks);
// it is held while scheduling or cancelling a timer, which never waits.
class JetStream::Acks : public std::enable_shared_from_this<JetStream::Acks> {
 public:
  Acks(Connection& nc, std::string replyPrefix) : nc_(nc), replyPrefix_(std::move(replyPrefix)) {}

  const std::string& replyPrefix() const { return replyPrefix_; }

  // Registers the message's entry, then publishes it or holds it.
  void Submit(JetStreamMsg msg, Published published) {
    auto paf = std::make_shared<PendingAck>();
    std::string label;
    {
      std::lock_guard<std::mutex> lock(mu_);
      do {
        label = RandomLabel();
      } while (table_.count(label) != 0);
      table_.emplace(label, paf);
      if (table_.size() > kMaxOutstanding) {
        const uint64_t id = nextHeldId_++;
        Held& h = held_[id];
        h.label = std::move(label);
        h.msg = std::move(msg);
        h.paf = std::move(paf);
        h.published = std::move(published);
        h.timer = common::TimerQueue::Shared().Schedule(kStallWait, [weak = weak_from_this(), id] {
          if (auto self = weak.lock()) self->StallExpired(id);
        });
        return;
      }
    }
    Send(label, msg, std::move(paf), published);
  }

  // An answer on the acknowledgement subscription. Runs inside the
  // subscription's delivery, so the outcome and any publishes it releases
  // are handed on from a task of their own.
  void OnAnswer(const MsgView& msg) {
    std::string_view label = msg.subject;
    if (label.size() <= replyPrefix_.size() ||
        label.substr(0, replyPrefix_.size()) != replyPrefix_) {
      return;
    }
    label.remove_prefix(replyPrefix_.size());

    std::shared_ptr<PendingAck> paf;
    std::vector<Held> released;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = table_.find(std::string(label));
      if (it == table_.end()) return;
      paf = std::move(it->second);
      table_.erase(it);
      if (!held_.empty() && table_.size() < kMaxOutstanding) {
        // Every held publish goes once fewer than the limit remain: each
        // one's entry is in the table already, so releasing them all adds
        // nothing to it.
        for (auto h = held_.begin(); h != held_.end();) {
          if (h->second.detached) {
            ++h;
            continue;
          }
          released.push_back(std::move(h->second));
          h = held_.erase(h);
        }
      }
    }
    // A held publish leaves held_ only under mu_, so a stall timer that
    // fires meanwhile finds nothing to do.
    for (const Held& h : released) common::TimerQueue::Shared().Cancel(h.timer);
    nc_.Post([self = shared_from_this(), paf = std::move(paf), result = ReadAnswer(msg),
              released = std::move(released)]() mutable {
      paf->Resolve(std::move(result));
      for (Held& h : released) self->Send(h.label, h.msg, std::move(h.paf), h.published);
    });
  }

  // The connection entered the reconnecting state.
  void OnReconnecting() {
    std::unordered_map<std::string, std::shared_ptr<PendingAck>> failed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      failed.swap(table_);
      // Held publishes lost their entries with the table; they wait out
      // their stall and fail with its text, whatever answers come meanwhile.
      for (auto& [id, h] : held_) h.detached = true;
    }
    for (auto& [label, paf] : failed) {
      PubAckResult r;
      r.err = errtext::kServerDisconnected;
      paf->Resolve(std::move(r));
    }
  }

  size_t Outstanding() {
    std::lock_guard<std::mutex> lock(mu_);
    return table_.size();
  }

 private:
  // A publish held because the table was over its limit.
  struct Held {
    std::string label;
    JetStreamMsg msg;
    std::shared_ptr<PendingAck> paf;
    Published published;
    common::TimerQueue::Timer timer;
    bool detached = false;  // its entry went with a reconnect; only the timer ends it
  };

  void StallExpired(uint64_t id) {
    Held h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = held_.find(id);
      if (it == held_.end()) return;  // released by an answer first
      h = std::move(it->second);
      held_.erase(it);
      // After a reconnect the label may belong to a newer entry.
      auto e = table_.find(h.label);
      if (e != table_.end() && e->second == h.paf) table_.erase(e);
    }
    h.published(nullptr, std::string(errtext::kStalled));
  }

  // Publishes with the reply subject of `label`, then reports the step.
  void Send(const std::string& label, const JetStreamMsg& msg, std::shared_ptr<PendingAck> paf,
            const Published& published) {
    std::optional<Header> header = msg.header;
    std::string ttl;
    if (!msg.expectedStream.empty() || msg.ttlNanos > 0) {
      if (!header) header.emplace();
      if (!msg.expectedStream.empty())
        SetHeader(*header, kExpectedStreamHeader, msg.expectedStream);
      if (msg.ttlNanos > 0) {
        ttl = common::FormatDuration(msg.ttlNanos);
        SetHeader(*header, kTTLHeader, ttl);
      }
    }
    Status st =
        nc_.Publish(msg.subject, replyPrefix_ + label, header ? &*header : nullptr, msg.data);
    if (!st.ok()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto e = table_.find(label);
        if (e != table_.end() && e->second == paf) table_.erase(e);
      }
      published(nullptr, st.text());
      return;
    }
    published(std::move(paf), std::string());
  }

  Connection& nc_;
  const std::string replyPrefix_;  // "_INBOX.<context label>."

  std::mutex mu_;
  // message label -> pending acknowledgement; guarded by mu_. Held
  // publishes have their entries here too.
  std::unordered_map<std::string, std::shared_ptr<PendingAck>> table_;
  std::map<uint64_t, Held> held_;  // guarded by mu_; in order of arrival
  uint64_t nextHeldId_ = 1;        // guarded by mu_
};

namespace {

std::string ApiPrefixOf(const JetStreamOptions& opts) {
  if (!opts.domain.empty()) return "$JS." + opts.domain + ".API.";
  if (opts.prefix.empty()) return "$JS.API.";
  if (opts.prefix.back() == '.') return opts.prefix;
  return opts.prefix + ".";
}

}  // namespace

// ---------------------------------------------------------------------------

std::shared_ptr<JetStream> JetStream::Create(Connection& nc, const JetStreamOptions& opts) {
  return std::shared_ptr<JetStream>(new JetStream(nc, opts));
}

JetStream::JetStream(Connection& nc, const JetStreamOptions& opts)
    : nc_(nc),
      apiPrefix_(ApiPrefixOf(opts)),
      domain_(opts.domain),
      requestWaitNanos_(opts.requestWaitNanos.value_or(kDefaultRequestWaitNanos)),
      // The label is drawn here rather than on the first publish: nothing
      // shows it before then, and a label that never changes needs no lock.
      acks_(std::make_shared<Acks>(nc, std::string(kInboxPrefix) + RandomLabel() + ".")),
      sink_(*acks_) {}

void JetStream::AckSink::OnMessage(const MsgView& msg) { acks_.OnAnswer(msg); }

JetStream::~JetStream() {
  if (reconnectObserver_ != 0) nc_.RemoveObserver(reconnectObserver_);
  ackSub_.reset();
}

std::string JetStream::EnsureAckSubscription() {
  if (subscribed_.load(std::memory_order_acquire)) return std::string();
  std::lock_guard<std::mutex> lock(subMu_);
  if (ackSub_) return std::string();
  std::unique_ptr<Subscription> sub;
  if (!Subscription::Create(nc_, acks_->replyPrefix() + "*", "", &sink_, &sub).ok()) {
    return std::string(errtext::kAsyncReplyHandler);  // tried again on the next publish
  }
  std::weak_ptr<Acks> weak = acks_;
  ackSub_ = std::move(sub);
  reconnectObserver_ = nc_.AddReconnectingObserver([weak] {
    if (auto acks = weak.lock()) acks->OnReconnecting();
  });
  subscribed_.store(true, std::memory_order_release);
  return std::string();
}

void JetStream::PublishAsync(JetStreamMsg msg, Published published) {
  if (std::string err = EnsureAckSubscription(); !err.empty()) {
    published(nullptr, std::move(err));
    return;
  }
  acks_->Submit(std::move(msg), std::move(published));
}

size_t JetStream::Outstanding() const { return acks_->Outstanding(); }

}  // namespace natslayer
