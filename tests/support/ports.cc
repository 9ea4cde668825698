/*
 * Gets loopback ports by binding to port 0 and reading back the port the kernel chose. FreePort
 * closes its socket at once, while ListenOnLoopback keeps the socket and listens on it.
 * SilentListener holds such a listener and never accepts.
 */
#include "support/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {
namespace {

// Binds `fd` to 127.0.0.1 on a port the kernel picks; returns the port.
int BindLoopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose a free port.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // getsockname reports the chosen port in network byte order, hence ntohs.
  return ntohs(a.sin_port);
}

}  // namespace

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int port = BindLoopback(fd);
  ::close(fd);
  return port;
}

int ListenOnLoopback(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  *port = BindLoopback(fd);
  ::listen(fd, backlog);
  return fd;
}

// The kernel completes up to 8 handshakes with no accept call, so clients connect but never hear
// anything.
SilentListener::SilentListener() { fd_ = ListenOnLoopback(8, &port_); }

SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace testsupport
