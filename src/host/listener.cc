#include "host/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "host/listen_address.h"

namespace host {

Listener::Listener(int listenFd,
                   std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor,
                   std::function<void(const std::string& err)> onFailure)
    : listenFd_(listenFd), acceptor_(std::move(acceptor)), onFailure_(std::move(onFailure)) {
  // As for the stop requests' pipes: without two descriptors to spare at
  // start-up the service could not run anyway.
  if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
}

Listener::~Listener() { Stop(); }

void Listener::Start() {
  thread_ = std::thread([this] { Loop(); });
}

void Listener::Stop() {
  if (closed_) return;
  closed_ = true;
  ::close(wake_[1]);  // the loop sees POLLHUP on the read end
  if (thread_.joinable()) thread_.join();
  ::close(wake_[0]);
  ::close(listenFd_);
}

void Listener::Fail(const char* step, int err) {
  std::string reason = "accept tcp ";
  reason.append(LocalAddress(listenFd_)).append(": ").append(step).append(SystemErrorText(err));
  onFailure_(reason);
}

void Listener::Loop() {
  int backoffMs = 0;
  while (true) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    // While backing off, only Stop() ends the wait early.
    const int n = ::poll(fds, backoffMs > 0 ? 1 : 2, backoffMs > 0 ? backoffMs : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Fail("poll: ", errno);
      return;
    }
    if (fds[0].revents != 0) return;  // Stop()
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      switch (err) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory: the connection waits in the
          // backlog while running calls end and free some. Accepting again
          // at once would spin on the still-readable socket.
          backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
          continue;
        case EAGAIN:
        case EINTR:
        case ECONNABORTED:
        case EPERM:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
          // Nothing to accept after all, or this one connection went wrong
          // (Linux reports its pending network errors here).
          backoffMs = 0;
          continue;
        default:
          Fail("", err);
          return;
      }
    }
    backoffMs = 0;
    // gRPC's own listener turns Nagle off too: replies are small frames that
    // must go out at once.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
    p.listener_fd = listenFd_;
    p.fd = fd;  // gRPC owns it from here on
    acceptor_->HandleNewConnection(&p);
  }
}

}  // namespace host
