// Stop requests: SIGINT (2) and SIGTERM (15) delivered through a self-pipe,
// so the signal handler does nothing but one non-blocking write.
//
// Until Arm() is called the signals keep their default action. After it,
// each signal offers its number without waiting and is dropped when the
// queue is full; the first request is what Wait() returns. Thread-safe.
#pragma once

namespace host {

class StopRequests {
 public:
  // Creates the queue (room for one request). Does not touch signal
  // dispositions.
  StopRequests();

  // Installs the handlers for SIGINT and SIGTERM.
  void Arm();

  // Puts `signo` in the queue, waiting for room (the serving task's way
  // of asking for a stop).
  void RequestAndWait(int signo);

  // Blocks until the first request and returns its signal number.
  int Wait();
};

}  // namespace host
