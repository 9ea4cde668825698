// Gives memory the allocator holds free back to the system. glibc's malloc
// keeps what a spike of calls freed (tens of thousands of streams' gRPC
// state, a burst of queued messages) in its arenas, so without this the
// resident set stays at its peak for the life of the process. Every 10 s a
// thread of its own looks at how much the arenas hold free and, past
// 16 MiB, trims them (malloc_trim returns whole free pages anywhere in a
// heap, not only at its top). Off the timer queue on purpose: a trim of a
// large heap may take milliseconds, which no acknowledgement timer should
// wait for.
//
// Thread-safety: constructed and destroyed by the host's main thread.
// Lifetime: the thread runs from construction to destruction, which stops
// it and waits for it (at most one trim).
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace host {

class MemoryRelease {
 public:
  MemoryRelease();
  ~MemoryRelease();
  MemoryRelease(const MemoryRelease&) = delete;
  MemoryRelease& operator=(const MemoryRelease&) = delete;

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace host
