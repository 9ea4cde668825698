// Measures the memory that idle Subscribe calls cost the service: the
// resident set added to a service in this process by N concurrent calls
// that see no traffic (default 10,000). The calls come from a child process
// (this program with --clients), so their client side is not counted.
//
//   subscribe_idle_rss [N]
//
// Prints the resident set before and with the N calls open, and the cost
// per call.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/nats_server.h"
#include "support/process.h"

namespace {

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Client mode: opens `n` calls on subjects idle.<i> over several
// connections and keeps them open until the parent kills it.
int RunClients(const std::string& address, int n) {
  constexpr int kChannels = 50;
  std::vector<std::unique_ptr<nats::NATSService::Stub>> stubs;
  for (int c = 0; c < kChannels; ++c) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stubs.push_back(nats::NATSService::NewStub(
        grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args)));
  }
  struct Reader : grpc::ClientReadReactor<nats::Message> {
    grpc::ClientContext ctx;
    nats::SubscribeRequest req;
    nats::Message msg;
    void OnReadDone(bool ok) override {
      if (ok) StartRead(&msg);
    }
    void OnDone(const grpc::Status&) override {}
  };
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < n; ++i) {
    auto r = std::make_unique<Reader>();
    r->req.set_subject("idle." + std::to_string(i));
    stubs[static_cast<size_t>(i % kChannels)]->async()->Subscribe(&r->ctx, &r->req, r.get());
    r->StartRead(&r->msg);
    r->StartCall();
    readers.push_back(std::move(r));
  }
  while (true) ::pause();
}

// Counts "subscribed:" lines written to this process's stderr.
class SubscribedCounter {
 public:
  SubscribedCounter() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    thread_ = std::thread([this, fd = fds[0]] {
      char buf[65536];
      std::string partial;
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        partial.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
          if (partial.substr(0, nl).find(" subscribed: ") != std::string::npos) ++count_;
          partial.erase(0, nl + 1);
        }
      }
    });
    thread_.detach();
  }
  int count() const { return count_.load(); }

 private:
  std::atomic<int> count_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--clients") == 0) {
    return RunClients(argv[2], std::atoi(argv[3]));
  }
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;

  testsupport::NatsServer nats;
  SubscribedCounter subscribed;
  testsupport::InProcessService svc(nats.url());
  {
    // Warm up gRPC and libnats with one call, so their one-off set-up is
    // not counted.
    testsupport::Process warm({"/proc/self/exe", "--clients", svc.address(), "1"});
    while (subscribed.count() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long before = RssKiB();
  const int already = subscribed.count();

  testsupport::Process clients({"/proc/self/exe", "--clients", svc.address(), std::to_string(n)});
  const auto start = std::chrono::steady_clock::now();
  while (subscribed.count() < already + n &&
         std::chrono::steady_clock::now() - start < std::chrono::minutes(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int open = subscribed.count() - already;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long with = RssKiB();
  std::printf("idle Subscribe calls open: %d\n", open);
  std::printf("service RSS before: %ld KiB\n", before);
  std::printf("service RSS with the calls: %ld KiB\n", with);
  std::printf("added: %.1f MiB, %.2f KiB per call\n", (with - before) / 1024.0,
              open > 0 ? static_cast<double>(with - before) / open : 0.0);
  return open == n ? 0 : 1;
}
