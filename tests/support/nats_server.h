// A real nats-server for a test, on a free loopback port, stopped with the
// handle. Restart() brings it back on the same port (and JetStream store).
#pragma once

#include <memory>
#include <string>

#include "support/process.h"

namespace testsupport {

struct NatsServerOptions {
  bool jetstream = false;
  std::string config;  // extra configuration file text (authorization {...}, max_payload ...)
  int port = 0;        // 0: a free port
};

class NatsServer {
 public:
  explicit NatsServer(NatsServerOptions opts = {});
  ~NatsServer();

  int port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

  void Stop();     // SIGTERM... then SIGKILL; waits for exit
  void Restart();  // Stop() if running, then start again on the same port
  bool Running() const { return proc_ != nullptr; }

 private:
  void Start();

  NatsServerOptions opts_;
  int port_;
  std::string dir_;  // temporary directory: config file and JetStream store
  std::unique_ptr<Process> proc_;
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, int timeoutMs = 10000);

}  // namespace testsupport
