// What the bridge reports about its traffic beyond what gRPC itself shows of
// the calls, for the host's metrics (host/metrics.h). The bridge knows no
// metrics library: the host implements this, or passes none and nothing is
// counted.
//
// Thread-safety: the methods are called concurrently from gRPC's threads and
// from the NATS connection's I/O thread; they must be cheap, never block and
// never call gRPC.
#pragma once

#include <cstddef>

namespace bridge {

class Observer {
 public:
  enum class Published { kCore, kJetStream };

  virtual ~Observer() = default;

  // A message went into NATS: a core publish the connection accepted, or a
  // JetStream publish its stream acknowledged. `payloadBytes` of data.
  virtual void OnPublished(Published kind, size_t payloadBytes) = 0;

  // A Subscribe call's queue was full: one message dropped.
  virtual void OnDropped() = 0;
};

}  // namespace bridge
