/*
 * Supplies the load tool's helpers: timing, median and quantile, figures read from /proc, a free
 * loopback port, and Server. Server forks a binary with NATS_URL and GRPC_ADDR replaced in its
 * environment and reads the child's standard error on its own thread. The constructor blocks on
 * the condition variable until that thread sees the listening line or end of file. Stop sends
 * SIGTERM and times the exit; the destructor sends SIGKILL only if Stop was never called.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace bench {

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // For an even count the two middle values are averaged: {1,3,5,7} gives (3+5)/2 = 4.
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Quantile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  // k is p times the size rounded down, clamped to the last index: with 10 values, p=0.99 gives 9
  // and p=1 gives 10, clamped to 9. nth_element then reorders `v` so that v[k] holds the k-th
  // smallest value.
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

ProcSample SampleProc(pid_t pid) {
  const std::string dir = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
  ProcSample s;
  {
    std::ifstream f(dir + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces.
    const size_t close = all.rfind(')');
    // If nothing was read or no ')' was found, the sample keeps its zero figures.
    if (close == std::string::npos) return s;
    // Skipping ") " leaves the state as the first field, which is why the count starts at 3.
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {  // field 3 is the state
      if (i == 14) utime = std::stoull(field);
      if (i == 15) {
        stime = std::stoull(field);
        break;
      }
    }
    // Fields 14 and 15 are in clock ticks, so their sum is divided by ticks per second.
    s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream f(dir + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // stol skips the blanks after the colon and stops at the " kB" unit.
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stoi(line.substr(8));
  }
  return s;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding port 0 lets the kernel choose one; getsockname reads back the number it chose.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("free port");
    std::exit(1);
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

Server::Server(const std::string& binary, const std::string& natsURL) {
  address_ = "127.0.0.1:" + std::to_string(FreePort());
  int fds[2];
  // O_CLOEXEC closes both pipe ends at exec, but the copy dup2 makes on fd 2 does not carry the
  // flag, so only the child's standard error survives.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const std::string natsEnv = "NATS_URL=" + natsURL;
  const std::string grpcEnv = "GRPC_ADDR=" + address_;
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "NATS_URL=", 9) != 0 && std::strncmp(*e, "GRPC_ADDR=", 10) != 0) {
      env.push_back(*e);
    }
  }
  env.push_back(const_cast<char*>(natsEnv.c_str()));
  env.push_back(const_cast<char*>(grpcEnv.c_str()));
  // NB_SERVICE_PRELOAD: a library preloaded into the service alone (another
  // allocator, say), so that the no-op server and the clients stay as they are.
  std::string preload;
  // The preload goes only to a binary whose path ends in "natsbridge" (10 characters).
  if (const char* lib = std::getenv("NB_SERVICE_PRELOAD");
      lib != nullptr && *lib != '\0' && binary.size() >= 10 &&
      binary.compare(binary.size() - 10, 10, "natsbridge") == 0) {
    preload = std::string("LD_PRELOAD=") + lib;
    env.push_back(const_cast<char*>(preload.c_str()));
  }
  env.push_back(nullptr);

  const auto start = Clock::now();
  pid_ = ::fork();
  if (pid_ < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid_ == 0) {
    ::dup2(fds[1], 2);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    ::execve(binary.c_str(), argv, env.data());
    std::perror("exec");
    ::_exit(127);
  }
  ::close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] { Read(fd); });

  std::unique_lock<std::mutex> lock(mu_);
  // eof_ wakes the wait early when the child exits or closes standard error before it listens.
  cv_.wait_for(lock, std::chrono::seconds(20), [this] { return listening_ || eof_; });
  if (!listening_) {
    std::fprintf(stderr, "%s did not start serving:\n%s\n", binary.c_str(), lastLines_.c_str());
    std::exit(1);
  }
  startup_ = SecondsSince(start);
}

void Server::Read(int fd) {
  char buf[65536];
  std::string partial;
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    partial.append(buf, static_cast<size_t>(n));
    // `from` walks the buffer line by line, so it is trimmed only once per read.
    size_t from = 0, nl;
    while ((nl = partial.find('\n', from)) != std::string::npos) {
      const std::string_view line(partial.data() + from, nl - from);
      if (line.find("subscribed: ") != std::string_view::npos ||
          line.find("waiting: ") != std::string_view::npos) {
        // These lines are only counted, under no lock, and kept out of lastLines_ so many open
        // calls cannot push the startup lines out.
        ++openCallLines_;
      } else {
        std::lock_guard<std::mutex> lock(mu_);
        if (line.find("gRPC listening on") != std::string_view::npos) listening_ = true;
        lastLines_.append(line).push_back('\n');
        // Keeps only the last 4096 bytes.
        if (lastLines_.size() > 4096) lastLines_.erase(0, lastLines_.size() - 4096);
        cv_.notify_all();
      }
      from = nl + 1;
    }
    partial.erase(0, from);
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

double Server::Stop() {
  // A negative pid means the server was already stopped.
  if (pid_ < 0) return 0;
  const auto start = Clock::now();
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  const double took = SecondsSince(start);
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  return took;
}

Server::~Server() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

std::string Num(double v) {
  char buf[32];
  // Examples: 123.4 prints "123", 12.34 prints "12.3", 1.234 prints "1.23".
  if (v >= 100) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else if (v >= 10) {
    std::snprintf(buf, sizeof buf, "%.1f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f", v);
  }
  return buf;
}

}  // namespace bench
