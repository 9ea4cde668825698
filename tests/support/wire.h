// NATS protocol peers for tests that must see or shape the wire itself:
//  - RawSubscriber: a plain socket client of a real nats-server that reports
//    each MSG/HMSG exactly as the server delivered it;
//  - FakeNatsServer: a scripted server for what a real one will not do
//    (announce no header support, stop answering PINGs, send odd headers).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct WireMsg {
  std::string subject;
  std::string reply;
  bool hasHeader = false;
  std::string header;  // the raw header block, "NATS/1.0\r\n...\r\n\r\n"
  std::string data;
};

class RawSubscriber {
 public:
  friend void RawPublish(int port, const std::string& bytes);
  // Connects to 127.0.0.1:port and subscribes to `subject` (sid 1).
  RawSubscriber(int port, const std::string& subject);
  ~RawSubscriber();
  std::optional<WireMsg> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> ReadLine(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> ReadN(size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
};

// Connects to a real nats-server at 127.0.0.1:port, writes `bytes` (whole
// protocol operations, e.g. an HPUB with a header block no client library
// would write) and returns once the server has processed them.
void RawPublish(int port, const std::string& bytes);

class FakeNatsServer {
 public:
  // `infoJson` is the INFO body sent to each client on accept ("" sends
  // nothing: a server that never speaks).
  explicit FakeNatsServer(std::string infoJson);
  ~FakeNatsServer();

  int port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

  // INFO for a server with the given header support and maximum payload.
  static std::string Info(bool headers, int maxPayload = 1048576, int clientId = 7);

  // Waits until a line received from the client contains `needle`.
  std::optional<std::string> WaitForLine(const std::string& needle,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<std::string> Lines();
  // Sends raw bytes to the connected client.
  void Send(const std::string& bytes);
  void SetAnswerPings(bool answer) { answerPings_ = answer; }
  // Closes the current client connection (the listener stays open):
  // cleanly (FIN), or with a reset (RST).
  void DropClient();
  void ResetClient();

 private:
  void Loop();

  int listenFd_ = -1;
  int port_ = 0;
  std::string info_;
  std::atomic<bool> answerPings_{true};
  std::atomic<bool> resetClient_{false};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int clientFd_ = -1;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace testsupport
