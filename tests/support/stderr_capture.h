// Captures this process's standard error (file descriptor 2) line by line
// while it lives, for tests of an in-process service's log lines and the
// NATS side's raw lines. Everything captured is passed on to the original
// standard error too, so sanitizer reports and test diagnostics are not lost.
//
// One capture at a time per process. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();  // restores standard error
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Every complete line so far (without its line end).
  std::vector<std::string> Lines();
  // Lines that contain `needle`.
  std::vector<std::string> Matching(const std::string& needle);
  // Waits until at least `count` lines contain `needle`; false on time-out.
  bool WaitForLines(const std::string& needle, size_t count = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void Reader();

  int savedFd_ = -1;
  int readFd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_;
};

}  // namespace testsupport
