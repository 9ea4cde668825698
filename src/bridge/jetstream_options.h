// How GetJetStream reads a request into the settings of a new JetStream
// context. A pure function, shared with the tests that pin the mapping down.
#pragma once

#include "natslayer/jetstream.h"
#include "proto/nats.pb.h"

namespace bridge {

// `prefix` and `domain` as given (empty means not given); `timeout` in
// seconds becomes the request wait when it is greater than zero (NaN is
// not), truncated to whole nanoseconds, so a positive value below 1 ns
// gives a wait of 0.
natslayer::JetStreamOptions JetStreamOptionsOf(const nats::JetStreamOptions& req);

}  // namespace bridge
