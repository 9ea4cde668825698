// The read loop: one read outstanding on the current transport, every byte
// through the parser, every operation handled here on the I/O thread.
// Messages go straight to their subscription's sink (subscription.h).
#include <boost/asio/buffer.hpp>

#include "natslayer/connection.h"
#include "natslayer/errors.h"
#include "natslayer/subscription.h"

namespace natslayer {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

void Connection::StartRead() {
  transport_->AsyncReadSome(
      asio::buffer(readBuf_),
      [this, gen = generation_](const ErrorCode& ec, size_t n) { OnRead(ec, n, gen); });
}

void Connection::OnRead(const ErrorCode& ec, size_t n, uint64_t generation) {
  if (generation != generation_) return;  // that transport was given up
  if (ec) {
    OnLoss(transport_->LossText(ec));
    return;
  }
  const std::string err = parser_.Feed(std::string_view(readBuf_.data(), n), *this);
  if (generation != generation_) return;  // an operation gave the connection up
  if (!err.empty()) {
    OnLoss(err);
    return;
  }
  StartRead();
}

bool Connection::OnMsg(const MsgView& msg) {
  bool unsub = false;  // the maximum is reached and the server does not count
  {
    std::lock_guard<std::mutex> lock(subsMu_);
    auto it = subs_.find(msg.sid);
    if (it == subs_.end()) return true;  // unsubscribed meanwhile
    SubState& s = *it->second;
    if (s.max == 0 || s.delivered < s.max) {
      ++s.delivered;
      s.sink->OnMessage(msg);
    }
    if (s.max > 0 && s.delivered >= s.max) {
      // The server ends it by itself after that many, when it was told.
      unsub = !s.serverCounts;
      s.registered = false;
      subs_.erase(it);
    }
  }
  if (unsub) {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ == State::kConnected) {
      std::string line;
      AppendUnsub(&line, msg.sid);
      pending_.Append(line);
      ScheduleWriteLocked();
    }
  }
  return true;
}

bool Connection::OnPing() {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.Append(kPong);
  ScheduleWriteLocked();
  return true;
}

bool Connection::OnPong() {
  pingsOut_ = 0;
  std::function<void(const Status&)> waiter;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pongWaiters_.empty()) {
      waiter = std::move(pongWaiters_.front());
      pongWaiters_.pop_front();
    }
  }
  if (waiter) waiter(Status::OK());
  return true;
}

bool Connection::OnInfo(std::string_view json) {
  ApplyInfo(std::string(json), /*initial=*/false);
  return true;
}

bool Connection::OnErr(std::string_view text) {
  const std::string lower = Lower(text);
  if (lower == "stale connection") {
    OnLoss(std::string(errtext::kStaleConnection));
    return false;
  }
  if (StartsWith(lower, "permissions violation")) {
    // The server refused one publish or subscription; the connection stays.
    ReportAsyncError(std::string(errtext::kPermissionsViolation) + ": " + std::string(text));
    return true;
  }
  if (lower == "maximum subscriptions exceeded") {
    ReportAsyncError(std::string(errtext::kMaxSubscriptions));
    return true;
  }
  if (std::string auth = AuthErrorText(text); !auth.empty()) {
    // The server closes the connection after this; the reconnection
    // follows from that loss. Reported once until the next success.
    if (auth != lastAuthError_) {
      lastAuthError_ = auth;
      ReportAsyncError(auth);
    }
    return true;
  }
  // Anything else: the connection is given up and made again. It is never
  // closed for good on a server's word.
  OnLoss("nats: " + std::string(text));
  return false;
}

}  // namespace natslayer
