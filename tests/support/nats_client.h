// The test's own side of NATS: a client that publishes, watches subjects and
// answers as a stream or responder would. It runs on the service's NATS
// layer, which speaks every transport a test server offers; tests that must
// shape or see the wire itself use support/wire.h instead.
//
// Thread-safe: a client may be used from several test threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "natslayer/connection.h"
#include "natslayer/subscription.h"

namespace testsupport {

// A message as a test sees it, copied out whole.
struct ClientMsg {
  std::string subject;
  std::string reply;
  bool hasHeader = false;
  std::string header;  // the raw block
  std::string data;
};

class NatsClient {
 public:
  class Sub;

  // Connects (fails the test and aborts when it cannot).
  explicit NatsClient(const std::string& url);
  ~NatsClient();

  natslayer::Connection& connection() { return *nc_; }

  // A subscription whose messages wait for Next(); the server has it when
  // this returns. Owned by the client.
  Sub* SubscribeSync(const std::string& subject);
  // The next message of `sub`, or nullopt after `timeout`.
  std::optional<ClientMsg> Next(Sub* sub,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Publishes; headers go into the block in name order (several values of a
  // name in the order given). Fails the test when refused.
  void Publish(const std::string& subject, const std::string& data, const std::string& reply = "",
               const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Returns once the server has seen everything published before.
  void Flush();
  // Publishes with a reply subject of its own and waits for the answer.
  std::optional<ClientMsg> Request(const std::string& subject, const std::string& data,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::unique_ptr<natslayer::Connection> nc_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Sub>> subs_;  // guarded by mu_
  int nextInbox_ = 0;                       // guarded by mu_
};

class NatsClient::Sub final : public natslayer::MessageSink {
 public:
  void OnMessage(const natslayer::MsgView& m) override;
  std::optional<ClientMsg> Next(std::chrono::milliseconds timeout);

 private:
  friend class NatsClient;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ClientMsg> msgs_;  // guarded by mu_
  std::unique_ptr<natslayer::Subscription> sub_;
};

}  // namespace testsupport
