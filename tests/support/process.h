// A child process for tests: started with its own environment, its
// standard error captured line by line, killed when the handle goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class Process {
 public:
  // Starts `argv[0]` with `env` added to (and overriding) the current
  // environment; a value of "\x01unset" removes the variable.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until a captured stderr line contains `needle`; returns that line.
  std::optional<std::string> WaitForLine(const std::string& needle,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every stderr line so far (without line ends).
  std::vector<std::string> Lines();
  // Everything captured from stdout so far.
  std::string Stdout();

  void Signal(int signo);
  // Exit status (or 128 + signal) once the process has ended; nullopt on time-out.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool Running();

 private:
  void Reader(int fd, bool isStderr);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // stderr, complete lines
  std::string partial_;             // stderr, incomplete last line
  std::string stdout_;
  std::thread errThread_;
  std::thread outThread_;
};

}  // namespace testsupport
