/*
 * Runs a real nats-server child for one test. The constructor picks the port and a temporary
 * directory, then Start writes a config file there, launches the binary through Process, and waits
 * until the port accepts connections. With JetStream on, Start also waits for the ready line on
 * the server's standard error. Stop kills and reaps the child, and Restart reuses the same port,
 * directory and JetStream store. The destructor stops the server and deletes the directory.
 */
#include "support/nats_server.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/ports.h"

namespace testsupport {

// Makes a fresh socket for each attempt and retries every 20 ms until a connect succeeds or the
// deadline passes.
bool WaitForPort(int port, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

NatsServer::NatsServer(NatsServerOptions opts) : opts_(std::move(opts)) {
  // The port is fixed for the handle's whole life, so Restart comes back on it.
  port_ = opts_.port != 0 ? opts_.port : FreePort();
  // mkdtemp overwrites the trailing XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/nbtest-nats-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  Start();
}

NatsServer::~NatsServer() {
  Stop();
  std::string cmd = "rm -rf '" + dir_ + "'";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

void NatsServer::Start() {
  std::string conf = dir_ + "/server.conf";
  {
    // The inner scope closes the stream, so the file is flushed before the server reads it.
    std::ofstream f(conf);
    f << "listen: 127.0.0.1:" << port_ << "\n";
    // Keeping the store inside dir_ lets a restarted server find the streams it stored before.
    if (opts_.jetstream) f << "jetstream { store_dir: \"" << dir_ << "/js\" }\n";
    f << opts_.config << "\n";
  }
  // The child's stderr is captured, which WaitForLine below relies on.
  proc_ = std::make_unique<Process>(std::vector<std::string>{NATS_SERVER_BIN, "-c", conf});
  if (!WaitForPort(port_)) throw std::runtime_error("nats-server did not start");
  if (opts_.jetstream) {
    // JetStream is ready a moment after the port opens.
    proc_->WaitForLine("Server is ready", std::chrono::seconds(10));
  }
}

void NatsServer::Stop() {
  if (!proc_) return;
  // Sends only SIGKILL, so the server gets no chance to shut down in an orderly way.
  proc_->Signal(SIGKILL);
  proc_->WaitExit(std::chrono::seconds(10));
  // Resetting makes Running() false and a second Stop a no-op.
  proc_.reset();
}

void NatsServer::Restart() {
  Stop();
  Start();
}

}  // namespace testsupport
