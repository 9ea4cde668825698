// Loopback ports and listeners for test servers.
#pragma once

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A socket listening on 127.0.0.1 on a free port (stored in `*port`), with
// room for `backlog` connections the kernel accepts on its own. The caller
// owns the descriptor.
int ListenOnLoopback(int backlog, int* port);

// A port that accepts TCP connections (the kernel's backlog) and never
// speaks: a server that hangs in the handshake.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
