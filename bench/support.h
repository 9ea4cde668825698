// What the load tool needs besides the loads: server processes, their
// figures from /proc, and a little statistics.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start);
void Sleep(double seconds);

// A figure for the tables: 3 significant digits or so.
std::string Num(double v);

// The median of `v` (0 when empty).
double Median(std::vector<double> v);
// The p-quantile (0..1) of `v`, which it partially sorts (0 when empty).
double Quantile(std::vector<double>& v, double p);

// A process's figures from /proc (pid 0: this process).
struct ProcSample {
  double cpuSeconds = 0;  // user + system
  long rssKiB = 0;
  int threads = 0;
};
ProcSample SampleProc(pid_t pid);

// A free TCP port on 127.0.0.1 (free when asked; good enough on loopback).
int FreePort();

// A server process: the service or the no-op server, configured through
// NATS_URL and GRPC_ADDR, serving once its standard error says "gRPC
// listening on". Its standard error is read as it comes; lines are counted,
// not kept. Killed when the handle goes, unless stopped before.
class Server {
 public:
  // Starts `binary` listening on a free loopback port and waits until it
  // serves. Exits the tool when it does not within 20 s.
  Server(const std::string& binary, const std::string& natsURL);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& address() const { return address_; }
  // From the start to the "gRPC listening" line.
  double startupSeconds() const { return startup_; }

  // Lines that contained " subscribed: " or " waiting: " so far: the idle
  // calls the server holds open.
  int openCallLines() const { return openCallLines_.load(); }

  // SIGTERM, then waits for the exit; returns the seconds it took.
  double Stop();

 private:
  void Read(int fd);

  pid_t pid_ = -1;
  std::string address_;
  double startup_ = 0;
  std::atomic<int> openCallLines_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool listening_ = false;  // guarded by mu_
  bool eof_ = false;        // guarded by mu_
  std::string lastLines_;   // guarded by mu_; the last few lines, for errors
  std::thread reader_;
};

}  // namespace bench
