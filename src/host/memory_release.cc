#include "host/memory_release.h"

#include <malloc.h>

#include <chrono>
#include <cstddef>

namespace host {
namespace {

constexpr auto kInterval = std::chrono::seconds(10);
// Below this much free in the arenas a trim is not worth its walk.
constexpr size_t kWorthTrimming = size_t{16} << 20;

}  // namespace

MemoryRelease::MemoryRelease() : thread_([this] { Run(); }) {}

MemoryRelease::~MemoryRelease() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void MemoryRelease::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!cv_.wait_for(lock, kInterval, [this] { return stop_; })) {
    lock.unlock();
    if (mallinfo2().fordblks >= kWorthTrimming) malloc_trim(0);
    lock.lock();
  }
}

}  // namespace host
