/*
 * Turns SIGINT, SIGTERM and SIGQUIT into one byte each, the signal number, on two process-wide
 * pipes: stop requests go on gQuit and SIGQUIT goes on gForce. Wait() blocks reading gQuit, and
 * WaitForceOrDone() then polls gForce beside the caller's done pipe. The constructor must run
 * before Arm(), whose handlers write to those pipes.
 */
#include "host/stop_requests.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace host {
namespace {

// Process-wide because a signal handler cannot reach an object.
int gQuit[2] = {-1, -1};   // stop requests
int gForce[2] = {-1, -1};  // SIGQUIT

// Runs inside a signal handler: one write(2), with errno restored for the interrupted code;
// SIGTERM puts the byte 15.
void Offer(int fd, int signo) {
  int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  // Non-blocking: a full pipe drops the request.
  [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  errno = saved;
}

void OnStopSignal(int signo) { Offer(gQuit[1], signo); }
void OnForceSignal(int signo) { Offer(gForce[1], signo); }

void MakePipe(int p[2]) {
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  ::fcntl(p[1], F_SETFL, O_NONBLOCK);
}

void Install(int signo, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(signo, &sa, nullptr);
}

}  // namespace

// Only the first construction makes the pipes. Write ends are non-blocking, and so is gForce's
// read end, so that Wait() can empty it; gQuit's read end stays blocking for Wait().
StopRequests::StopRequests() {
  if (gQuit[0] < 0) {
    MakePipe(gQuit);
    MakePipe(gForce);
    ::fcntl(gForce[0], F_SETFL, O_NONBLOCK);
  }
}

void StopRequests::Arm() {
  Install(SIGINT, &OnStopSignal);
  Install(SIGTERM, &OnStopSignal);
  Install(SIGQUIT, &OnForceSignal);
}

// A full pipe waits in poll() for room and then retries; any other write error gives up.
void StopRequests::RequestAndWait(int signo) {
  const unsigned char b = static_cast<unsigned char>(signo);
  while (true) {
    ssize_t n = ::write(gQuit[1], &b, 1);
    if (n == 1) return;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    pollfd p{gQuit[1], POLLOUT, 0};
    ::poll(&p, 1, -1);
  }
}

int StopRequests::Wait() {
  unsigned char b = 0;
  while (true) {
    ssize_t n = ::read(gQuit[0], &b, 1);
    if (n == 1) break;
    if (n < 0 && errno != EINTR) return 0;
  }
  // A SIGQUIT that came before the stop request means nothing: forget it.
  unsigned char junk[64];
  while (::read(gForce[0], junk, sizeof junk) > 0) {
  }
  return b;
}

// SIGQUIT is checked before doneFd, so when both are ready the result is kForced; a poll error
// other than EINTR counts as kDone.
StopRequests::Outcome StopRequests::WaitForceOrDone(
    int doneFd, std::optional<std::chrono::steady_clock::time_point> graceEnd) {
  using std::chrono::steady_clock;
  while (true) {
    int timeoutMs = -1;
    if (graceEnd) {
      const auto left = *graceEnd - steady_clock::now();
      // Rounded up, so that the wait never ends a little early.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // A deadline already past gives 0; with 1.2 ms left, for example, the wait is 2 ms.
      timeoutMs = static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
    }
    pollfd p[2] = {{doneFd, POLLIN, 0}, {gForce[0], POLLIN, 0}};
    const int n = ::poll(p, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Outcome::kDone;
    }
    if (p[1].revents & POLLIN) {
      unsigned char b;
      [[maybe_unused]] ssize_t r = ::read(gForce[0], &b, 1);
      return Outcome::kForced;
    }
    if (p[0].revents & (POLLIN | POLLHUP)) return Outcome::kDone;
    if (n == 0 && graceEnd && steady_clock::now() >= *graceEnd) return Outcome::kGraceOver;
  }
}

}  // namespace host
