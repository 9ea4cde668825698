// Stop requests, delivered through self-pipes so that a signal handler does
// nothing but one non-blocking write(2).
//
//  - SIGINT (2) and SIGTERM (15) are stop requests: the first one taken by
//    Wait() starts the graceful shutdown; later ones change nothing.
//  - SIGQUIT asks a shutdown already under way to stop waiting for running
//    calls (they are cancelled). It does nothing before a stop request.
//  - With a grace period (SHUTDOWN_GRACE), its end after the first stop
//    request does what a SIGQUIT does.
//
// Until Arm() the three signals keep their default actions. Thread-safe;
// one StopRequests per process.
#pragma once

#include <chrono>
#include <optional>

namespace host {

class StopRequests {
 public:
  StopRequests();

  // Installs the handlers. From here on the signals no longer end the
  // process by themselves.
  void Arm();

  // Puts `signo` in the stop queue, waiting for room (the serving side's way
  // of asking for a stop after a failure).
  void RequestAndWait(int signo);

  // Blocks until the first stop request and returns its signal number.
  int Wait();

  enum class Outcome { kDone, kForced, kGraceOver };

  // Blocks until `doneFd` becomes readable (kDone), a SIGQUIT arrives
  // (kForced) or, when given, `graceEnd` passes (kGraceOver).
  Outcome WaitForceOrDone(int doneFd,
                          std::optional<std::chrono::steady_clock::time_point> graceEnd);
};

}  // namespace host
