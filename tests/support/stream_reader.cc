/*
 * Starts a server-streaming Subscribe call on a gRPC stub and drains it on a background thread
 * into a vector guarded by mu_. Count, Messages and Data return snapshots taken under the lock,
 * and WaitCount and WaitDone poll. done_ is set only after Finish. The destructor cancels the
 * context so the blocked Read returns false, then joins the thread.
 */
#include "support/stream_reader.h"

namespace testsupport {
namespace {

// Polls `ready` every 10 ms until it holds or `timeout` passes.
template <class Pred>
bool PollFor(std::chrono::milliseconds timeout, Pred ready) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The final ready() check counts a condition met just as the deadline passed.
  while (!ready() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

}  // namespace

StreamReader::StreamReader(nats::NATSService::Stub& stub, const std::string& subject) {
  nats::SubscribeRequest req;
  req.set_subject(subject);
  // This form sets no deadline and returns as soon as the call has started, without waiting for
  // the response headers.
  reader_ = stub.Subscribe(&ctx_, req);
  Start();
}

StreamReader::StreamReader(nats::NATSService::Stub& stub, const nats::SubscribeRequest& req) {
  // The deadline is set before Subscribe because a ClientContext's deadline takes effect only if
  // set before the call starts.
  ctx_.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
  reader_ = stub.Subscribe(&ctx_, req);
  // Once the response headers are in, the subscription is in place.
  reader_->WaitForInitialMetadata();
  Start();
}

void StreamReader::Start() {
  thread_ = std::thread([this] {
    nats::Message m;
    while (reader_->Read(&m)) {
      std::lock_guard<std::mutex> lock(mu_);
      // Stores a copy, because m is overwritten by the next Read.
      messages_.push_back(m);
    }
    // Finish collects the call's final status, which this thread discards.
    reader_->Finish();
    // Set after Finish, so a true WaitDone means the call has fully ended.
    done_ = true;
  });
}

StreamReader::~StreamReader() {
  ctx_.TryCancel();
  // Read returns false once the context is cancelled, so the join does not wait for the server.
  thread_.join();
}

size_t StreamReader::Count() {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_.size();
}

std::vector<nats::Message> StreamReader::Messages() {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}

std::vector<std::string> StreamReader::Data() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> data;
  data.reserve(messages_.size());
  for (const auto& m : messages_) data.push_back(m.data());
  return data;
}

bool StreamReader::WaitCount(size_t n, std::chrono::milliseconds timeout) {
  // Polls Count every 10 ms, taking the lock each time.
  return PollFor(timeout, [&] { return Count() >= n; });
}

bool StreamReader::WaitDone(std::chrono::milliseconds timeout) {
  return PollFor(timeout, [&] { return done_.load(); });
}

}  // namespace testsupport
