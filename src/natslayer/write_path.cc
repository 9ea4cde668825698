// The write path: publishers (any thread) append whole protocol operations
// to the pending buffer under mu_; the I/O thread takes the buffer as a
// whole and writes it, one write outstanding at a time, so whatever
// gathered meanwhile goes out in the next write.
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <optional>

#include "common/log.h"
#include "natslayer/connection.h"
#include "natslayer/errors.h"
#include "natslayer/subject.h"

namespace natslayer {

Status Connection::Publish(std::string_view subject, std::string_view reply, const Header* header,
                           std::string_view data) {
  if (!IsValidPublishSubject(subject) || !IsValidReplySubject(reply)) {
    return Status(Status::Code::kInvalidArgument, errtext::kInvalidSubject);
  }
  const size_t headerSize = header != nullptr ? HeaderBlockSize(*header) : 0;
  // The I/O thread empties the buffers, so it never waits for room; what
  // it publishes itself (JetStream's held publishes) is bounded elsewhere.
  const bool onIoThread = io_.get_executor().running_in_this_thread();
  std::optional<std::chrono::steady_clock::time_point> stallUntil;

  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (header != nullptr && !info_.headers) {
      return Status(Status::Code::kUnsupported, errtext::kHeadersNotSupported);
    }
    if (state_ == State::kClosed) return Status(Status::Code::kClosed, errtext::kConnectionClosed);
    if (state_ == State::kDrainingPubs) {
      return Status(Status::Code::kDraining, errtext::kConnectionDraining);
    }
    if (headerSize + data.size() > info_.maxPayload) {
      return Status(Status::Code::kTooLarge, errtext::kMaxPayload);
    }
    const size_t args = PubArgsLength(subject, reply, header != nullptr, headerSize, data.size());
    if (args > info_.maxControlLine) {
      // The server would close the connection on such a line: refuse it here.
      return Status(Status::Code::kTooLarge,
                    common::Sprintf("nats: subject or reply too long: the protocol line would "
                                    "be %zu bytes, the server accepts %zu",
                                    args, info_.maxControlLine));
    }
    if (state_ == State::kReconnecting || state_ == State::kConnecting) {
      if (pending_.size() >= kReconnectBufSize) {
        return Status(Status::Code::kBufferFull, errtext::kOutboundBufferLimit);
      }
      break;
    }
    if (onIoThread || pending_.size() < kMaxPending) break;
    // The writer is kMaxPending behind: wait a little for it.
    if (!stallUntil) stallUntil = std::chrono::steady_clock::now() + kPublishStall;
    if (room_.wait_until(lock, *stallUntil) == std::cv_status::timeout &&
        state_ != State::kReconnecting && pending_.size() >= kMaxPending) {
      return Status(Status::Code::kBufferFull, errtext::kOutboundBufferLimit);
    }
  }
  // The line and the header block are built in a buffer of the thread's own
  // that keeps its room, then copied with the payload into the chunks.
  thread_local std::string line;
  line.clear();
  AppendPubLine(&line, subject, reply, header != nullptr, headerSize, data.size());
  if (header != nullptr) AppendHeaderBlock(&line, *header);
  pending_.Append(line);
  pending_.Append(data);
  pending_.Append("\r\n");
  if (state_ != State::kReconnecting && state_ != State::kConnecting) ScheduleWriteLocked();
  return Status::OK();
}

void Connection::ScheduleWriteLocked() {
  if (writeScheduled_) return;
  writeScheduled_ = true;
  asio::post(io_, [this] { StartWrite(); });
}

void Connection::StartWrite() {
  if (writing_) return;  // its completion comes back here
  {
    std::lock_guard<std::mutex> lock(mu_);
    const bool up = state_ == State::kConnected || state_ == State::kDrainingSubs ||
                    state_ == State::kDrainingPubs;
    if (!up || pending_.empty() || !transport_) {
      writeScheduled_ = false;
      return;
    }
    inflight_.Swap(pending_);  // inflight_ is empty: its last write completed
    writing_ = true;
  }
  room_.notify_all();  // pending_ is empty again, while inflight_ is written
  transport_->AsyncWrite(inflight_.Buffers(),
                         [this, gen = generation_](const ErrorCode& ec, size_t) {
                           OnWritten(ec, gen);
                         });
}

void Connection::OnWritten(const ErrorCode& ec, uint64_t generation) {
  writing_ = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    inflight_.Clear();
  }
  if (generation == generation_ && ec) {
    OnLoss(transport_->LossText(ec));
    return;
  }
  // A write of a transport given up may have held back the first write of
  // the next one: either way, look again.
  StartWrite();
  if (state_ == State::kDrainingPubs && !writing_) {
    bool empty;
    {
      std::lock_guard<std::mutex> lock(mu_);
      empty = pending_.empty();
    }
    if (empty) CloseForGood();
  }
}

void Connection::AppendPingLocked(std::function<void(const Status&)> waiter) {
  pending_.Append(kPing);
  pongWaiters_.push_back(std::move(waiter));
  ScheduleWriteLocked();
}

std::vector<std::function<void(const Status&)>> Connection::TakeWaitersLocked() {
  std::vector<std::function<void(const Status&)>> out;
  for (auto& w : pongWaiters_) {
    if (w) out.push_back(std::move(w));
  }
  pongWaiters_.clear();
  return out;
}

void Connection::Flush(std::function<void(const Status&)> done) {
  std::unique_lock<std::mutex> lock(mu_);
  switch (state_) {
    case State::kClosed:
    case State::kDrainingPubs: {
      lock.unlock();
      // Completions run on the I/O thread, as promised.
      Post([done = std::move(done)] {
        done(Status(Status::Code::kClosed, errtext::kConnectionClosed));
      });
      return;
    }
    case State::kConnecting:
    case State::kReconnecting:
      flushAfterReconnect_.push_back(std::move(done));
      return;
    default:
      AppendPingLocked(std::move(done));
  }
}

Status Connection::FlushSync(std::chrono::milliseconds timeout) {
  auto result = std::make_shared<std::pair<std::mutex, std::optional<Status>>>();
  auto cv = std::make_shared<std::condition_variable>();
  Flush([result, cv](const Status& st) {
    {
      std::lock_guard<std::mutex> lock(result->first);
      result->second = st;
    }
    cv->notify_all();
  });
  std::unique_lock<std::mutex> lock(result->first);
  if (!cv->wait_for(lock, timeout, [&] { return result->second.has_value(); })) {
    return Status(Status::Code::kUnavailable, errtext::kTimeout);
  }
  return *result->second;
}

}  // namespace natslayer
