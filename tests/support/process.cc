/*
 * Starts a child program with a merged environment and two pipes. One reader thread per pipe
 * collects stdout as raw bytes and stderr as complete lines, under one mutex, and wakes waiters
 * through a condition variable. Running reaps the child with a non-blocking waitpid and caches its
 * status. WaitExit polls Running and then joins the readers, so captured output is final. The
 * destructor kills a child that is still running before it joins.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace testsupport {

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  int errPipe[2];
  int outPipe[2];
  // O_CLOEXEC keeps these pipe ends out of other children, but dup2 in the child produces
  // descriptors 1 and 2 without the flag, so they survive execve.
  if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) std::abort();

  std::map<std::string, std::string> full;
  // Copies the current environment into a map, skipping entries that have no '='.
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) full[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (auto& [k, v] : env) {
    // The removal marker erases the name, and any other value overrides the inherited one.
    if (v == "\x01unset") {
      full.erase(k);
    } else {
      full[k] = v;
    }
  }
  std::vector<std::string> envStrings;
  // The map hands the variables to the child sorted by name.
  for (auto& [k, v] : full) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and args point into envStrings and argv, which stay alive until the child has called
  // execve.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  pid_ = ::fork();
  // In the child: redirect stdout and stderr, move to a process group of its own, and run args[0]
  // as an exact path with no PATH search. If execve fails, the child exits with 127.
  if (pid_ == 0) {
    ::dup2(errPipe[1], 2);
    ::dup2(outPipe[1], 1);
    ::setpgid(0, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(errPipe[1]);
  ::close(outPipe[1]);
  // The parent has already closed its write ends, so each reader sees end of file once the child
  // and its descendants close theirs.
  errThread_ = std::thread([this, fd = errPipe[0]] { Reader(fd, true); });
  outThread_ = std::thread([this, fd = outPipe[0]] { Reader(fd, false); });
}

Process::~Process() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    // WaitExit also joins the readers, which is why the joins below check joinable().
    WaitExit(std::chrono::seconds(10));
  }
  if (errThread_.joinable()) errThread_.join();
  if (outThread_.joinable()) outThread_.join();
}

void Process::Reader(int fd, bool isStderr) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero (end of file) or an error ends the reader.
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    if (!isStderr) {
      stdout_.append(buf, static_cast<size_t>(n));
      continue;
    }
    // Example: reading "ab\ncd" adds "ab" to lines_ and leaves "cd" in partial_ until a newline
    // arrives. A final line with no newline never reaches lines_.
    partial_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  ::close(fd);
}

std::optional<std::string> Process::WaitForLine(const std::string& needle,
                                                std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<std::string> found;
  // Each wake-up rescans every line captured so far, including lines from before the call. It
  // returns the earliest match, or nullopt on time-out.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) {
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> Process::Lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string Process::Stdout() {
  std::lock_guard<std::mutex> lock(mu_);
  return stdout_;
}

void Process::Signal(int signo) {
  if (Running()) ::kill(pid_, signo);
}

bool Process::Running() {
  // The cached status is needed because a reaped pid cannot be waited for again.
  if (status_) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // Example: a child killed by SIGKILL (9) reports 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::optional<int> Process::WaitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    // On time-out it returns without joining the readers.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Let the readers see the pipes close so Lines() is complete.
  if (errThread_.joinable()) errThread_.join();
  if (outThread_.joinable()) outThread_.join();
  return status_;
}

}  // namespace testsupport
