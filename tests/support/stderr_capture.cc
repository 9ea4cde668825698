/*
 * Redirects descriptor 2 into a pipe and keeps a duplicate of the original. A reader thread copies
 * each chunk back to the original and splits the chunk into lines held under a mutex, notifying
 * waiters. The destructor puts the original back, which ends the reader.
 */
#include "support/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace testsupport {

StderrCapture::StderrCapture() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  // The minimum of 3 keeps the saved copy off descriptors 0 to 2, and the close-on-exec flag keeps
  // it out of children.
  savedFd_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  ::dup2(fds[1], 2);
  ::close(fds[1]);
  readFd_ = fds[0];
  thread_ = std::thread([this] { Reader(); });
}

StderrCapture::~StderrCapture() {
  // Putting the original back closes the pipe's last writer, which ends the
  // reader.
  ::dup2(savedFd_, 2);
  // Blocks until the reader has drained the pipe and seen end of file.
  thread_.join();
  ::close(savedFd_);
  ::close(readFd_);
}

void StderrCapture::Reader() {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(readFd_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      // Loops over short writes; on a write error it stops echoing this chunk, but the chunk is
      // still captured below.
      ssize_t w = ::write(savedFd_, buf + off, static_cast<size_t>(n - off));
      if (w <= 0) break;
      off += w;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // A final line with no newline stays in partial_ and never shows in Lines().
    partial_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
}

std::vector<std::string> StderrCapture::Lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<std::string> StderrCapture::Matching(const std::string& needle) {
  std::vector<std::string> out;
  for (auto& l : Lines()) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

bool StderrCapture::WaitForLines(const std::string& needle, size_t count,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Counts matching lines on each wake-up; a count of 0 returns true at once.
  return cv_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) ++n;
    }
    return n >= count;
  });
}

}  // namespace testsupport
