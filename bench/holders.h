// Idle Subscribe streams held open from child processes, one gRPC
// connection each. gRPC's cost per completion grows with the calls a
// process has open, on the client's side as on the server's; spread over
// processes, the load tool's share stays small, and what grows is the
// server's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child.h"

namespace bench {

class StreamHolders {
 public:
  // Starts `children` processes that together open `n` streams, on the
  // subjects idle.0 ... idle.<n-1>, as fast as each can, and waits until
  // every child is connected. The streams end when the holders go (the
  // children are killed, their connections drop).
  StreamHolders(const std::string& address, int n, int children);

  // What each holder counts into its page, slot by slot.
  enum SlotIndex { kOpened = 0, kReady = 1, kEnded = 2 };

  int opened() const { return Sum(kOpened); }  // calls started
  int ready() const { return Sum(kReady); }    // response headers came
  int ended() const { return Sum(kEnded); }    // calls over (none should be)
  double cpuSeconds() const;                   // the children's, together

 private:
  int Sum(SlotIndex slot) const;
  std::vector<std::unique_ptr<Child>> children_;
};

// The hidden sub-command of one holder:
//   nb_bench --hold-child ADDRESS FIRST N
// Started by StreamHolders with the shared counters on descriptor 3.
// Returns the process's exit code; runs until killed otherwise.
int HoldChild(int argc, char** argv);

}  // namespace bench
