// A Subscribe stream read on a thread of its own, so that a test can wait
// for messages while it does other things. Cancels the call and joins the
// thread when destroyed.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/nats.grpc.pb.h"

namespace testsupport {

class StreamReader {
 public:
  StreamReader(nats::NATSService::Stub& stub, const std::string& subject);
  // Returns once the service has said that the subscription is in place
  // (or the call has ended); the call ends by itself after 5 minutes.
  StreamReader(nats::NATSService::Stub& stub, const nats::SubscribeRequest& req);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  size_t Count();
  std::vector<nats::Message> Messages();
  std::vector<std::string> Data();  // the messages' payloads
  // False when fewer than `n` messages came within `timeout`.
  bool WaitCount(size_t n, std::chrono::milliseconds timeout);
  void Cancel() { ctx_.TryCancel(); }
  // False when the stream has not ended within `timeout`.
  bool WaitDone(std::chrono::milliseconds timeout);

 private:
  void Start();  // the reading thread

  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<nats::Message>> reader_;
  std::mutex mu_;
  std::vector<nats::Message> messages_;  // guarded by mu_
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace testsupport
