/*
 * Starts a re-executed copy of the running binary as a child process and gives it one shared page
 * of counters through an anonymous memory file. The parent creates and maps the file, constructs
 * Shared in it, and forks. Before exec, the child moves the descriptor to 3, so the child's
 * MapShared can map the same page without any path or name. The child either sets ready, or writes
 * error and then sets failed. The parent polls both in WaitReady and reads the counters slot by
 * slot. Destruction kills and reaps the child before unmapping the page.
 */
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support.h"

namespace bench {
namespace {

// The descriptor number the child expects the page on; the constructor's dup2 and MapShared both
// rely on it.
constexpr int kSharedFd = 3;

std::string SelfPath() {
  char buf[PATH_MAX];
  // One byte of buf is held back, and readlink does not terminate the text, so the returned length
  // n bounds the string.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    std::perror("readlink /proc/self/exe");
    std::exit(1);
  }
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

Child::Child(const std::string& flag, const std::vector<std::string>& args) {
  // With MFD_CLOEXEC, the file closes on any exec. The child clears the flag only for descriptor
  // 3; dup2 gives the new descriptor without it.
  fd_ = ::memfd_create("nb-child", MFD_CLOEXEC);
  if (fd_ < 0 || ::ftruncate(fd_, sizeof(Shared)) != 0) {
    std::perror("memfd");
    std::exit(1);
  }
  void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  // Placement new runs Shared's initializers in the fresh mapping. The child maps the same page
  // later and does not construct it again.
  shared_ = new (p) Shared();

  // Static, so the path is resolved once per process, on the first Child.
  static const std::string self = SelfPath();
  std::vector<std::string> all = {self, flag};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, which stay alive through fork and exec. execv needs the
  // terminating nullptr.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (fd_ == kSharedFd) {
      ::fcntl(fd_, F_SETFD, 0);
    } else {
      ::dup2(fd_, kSharedFd);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
}

Child::~Child() {
  Kill();
  ::munmap(shared_, sizeof(Shared));
  ::close(fd_);
}

std::string Child::error() const {
  return std::string(shared_->error, strnlen(shared_->error, sizeof shared_->error));
}

void Child::WaitReady(const char* what) {
  const auto start = Clock::now();
  while (shared_->ready.load() == 0) {
    int status = 0;
    // Gives up on any of three signs: the child reported failure, the child exited (and waitpid
    // reaps it here), or more than 10 seconds passed.
    if (failed() || ::waitpid(pid_, &status, WNOHANG) == pid_ || SecondsSince(start) > 10) {
      std::fprintf(stderr, "%s did not start: %s\n", what,
                   failed() ? error().c_str() : "no answer");
      std::exit(1);
    }
    Sleep(0.002);
  }
}

void Child::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Setting pid_ to -1 makes a second Kill, such as the destructor's after an explicit one, return
  // at once.
  pid_ = -1;
}

Shared* MapShared() {
  void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, kSharedFd, 0);
  if (p == MAP_FAILED) {
    std::perror("child: mmap");
    std::exit(1);
  }
  // The page holds a Shared constructed by the parent; launder lets this process use that object
  // through the new mapping.
  return std::launder(static_cast<Shared*>(p));
}

int Fail(Shared& sh, const std::string& why) {
  // snprintf truncates to the 256-byte buffer and terminates it.
  std::snprintf(sh.error, sizeof sh.error, "%s", why.c_str());
  // failed is stored after the text, so a parent that sees failed reads a finished message.
  sh.failed.store(1);
  return 1;
}

void WaitToBeKilled() {
  // pause returns after each handled signal, so the loop keeps the child parked until the parent's
  // SIGKILL.
  for (;;) ::pause();
}

}  // namespace bench
