#include "host/stop_requests.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace host {
namespace {

// The pipe is process-wide because a signal handler cannot reach an object.
int gPipe[2] = {-1, -1};

void OnSignal(int signo) {
  int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  // The pipe's capacity stands for "room for one": only the first byte is
  // ever read, and a full pipe drops the request.
  [[maybe_unused]] ssize_t n = ::write(gPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

StopRequests::StopRequests() {
  if (gPipe[0] < 0) {
    if (::pipe2(gPipe, O_CLOEXEC) != 0) std::abort();
    ::fcntl(gPipe[1], F_SETFL, O_NONBLOCK);
  }
}

void StopRequests::Arm() {
  struct sigaction sa {};
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void StopRequests::RequestAndWait(int signo) {
  const unsigned char b = static_cast<unsigned char>(signo);
  while (true) {
    ssize_t n = ::write(gPipe[1], &b, 1);
    if (n == 1) return;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    pollfd p{gPipe[1], POLLOUT, 0};
    ::poll(&p, 1, -1);
  }
}

int StopRequests::Wait() {
  unsigned char b = 0;
  while (true) {
    ssize_t n = ::read(gPipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno != EINTR) return 0;
  }
}

}  // namespace host
