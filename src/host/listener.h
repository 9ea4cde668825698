// The gRPC server's listener: accepts connections on a listening socket of
// ours and hands each one to the gRPC server through its external
// connection acceptor.
//
// Why not let gRPC bind the address: the socket bound by Listen() is then
// the one served on, so a bind failure is known (with its reason) before
// anything is announced, and no other process can take the port between a
// check and gRPC's own bind.
//
// Thread-safety: Start and Stop are called from one thread (the host's);
// accepting runs on a thread of the Listener's own.
#pragma once

#include <grpcpp/server_builder.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace host {

class Listener {
 public:
  // Takes `listenFd`, a listening socket (see Listen()), and hands accepted
  // connections to `acceptor`. `onFailure` runs, once, on the accepting
  // thread when accepting fails for good ("accept tcp [::]:50052: ..."); the
  // listener has then stopped accepting.
  Listener(int listenFd, std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor,
           std::function<void(const std::string& err)> onFailure);
  ~Listener();  // Stop()
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts accepting. REQUIRES: the gRPC server of `acceptor` has started
  // (gRPC drops connections handed to it earlier, without closing them).
  void Start();

  // Stops accepting and closes the listening socket, so that new connections
  // are refused; connections handed over stay with gRPC. Returns once the
  // accepting thread has ended. Call it before the gRPC server's Shutdown,
  // for the same reason as above. Idempotent.
  void Stop();

 private:
  void Loop();
  // Reports "accept tcp <addr>: <step><errno text>" through onFailure_.
  void Fail(const char* step, int err);

  const int listenFd_;  // owned; closed by Stop()
  const std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  const std::function<void(const std::string&)> onFailure_;
  int wake_[2] = {-1, -1};  // a pipe: Stop() closes the write end to end Loop()
  bool closed_ = false;     // Stop() has run; host thread only
  std::thread thread_;      // runs Loop() from Start() to Stop()
};

}  // namespace host
