// A received NATS message in the wire form of a nats.Message, built
// straight from the read loop's views: subject (1), data (2), reply (3) and
// the headers map (4: one entry per header name, with its first value),
// fields left out when empty as proto3 does. The payload is copied once,
// into the returned slice, and is never parsed again.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <grpcpp/support/slice.h>

#include "natslayer/parser.h"
#include "natslayer/received_header.h"

namespace bridge {

enum class Encoded {
  kOk,
  kInvalidUtf8,  // subject, reply or a header name or value is not UTF-8
};

// Encodes `msg` with the already decoded header `fields` (empty for a
// message without headers or with an undecodable block) into `*out`.
// On kInvalidUtf8 `*out` is left as it was: such a Message cannot be sent.
Encoded EncodeMessage(const natslayer::MsgView& msg, const natslayer::ReceivedHeader& fields,
                      grpc::Slice* out);

}  // namespace bridge
