// Requests and responses of nats.NATSService as the bridge's raw methods
// see them: the call's bytes in, bytes out, and the statuses a call ends
// with when they do not decode or encode.
//
// The framework's own receive limit is set above kMaxRequestBytes (to
// kFrameworkReceiveLimit), so that a request between the two reaches these
// functions and is refused with the service's own text; one above
// kFrameworkReceiveLimit is refused by the framework itself, with its text.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <cstddef>

#include <google/protobuf/message.h>

namespace bridge {

// The largest request message accepted (encoded).
inline constexpr size_t kMaxRequestBytes = 4 * 1024 * 1024;
// What the framework is told to receive at most.
inline constexpr int kFrameworkReceiveLimit = 8 * 1024 * 1024;

// Decodes a unary request into `req`. On failure, the status the call
// ends with: RESOURCE_EXHAUSTED "grpc: received message larger than max
// (<size> vs. 4194304)", or INTERNAL "grpc: error unmarshalling request:
// <reason>".
grpc::Status DecodeRequest(const grpc::ByteBuffer& in, google::protobuf::Message* req);

// The same for the request of a server stream; its decoding failure reads
// "grpc: failed to unmarshal the received message: <reason>".
grpc::Status DecodeStreamRequest(const grpc::ByteBuffer& in, google::protobuf::Message* req);

// Encodes `resp` into `out`; INTERNAL "grpc: error while marshaling:
// <reason>" when it cannot be. (Protobuf serializes a string field that is
// not UTF-8 as it is; the responses of this service hold only texts of our
// own and of the NATS server's JSON, which are UTF-8.)
grpc::Status EncodeResponse(const google::protobuf::Message& resp, grpc::ByteBuffer* out);

}  // namespace bridge
