// What a call that its client cancelled, or whose deadline passed, ends
// with. One decision for every operation that watches cancellation.
//
// Thread-safe; the context must be alive.
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>

namespace bridge {

// DEADLINE_EXCEEDED "context deadline exceeded" when the call's deadline
// has passed (or is about to: the client's own timer cancels a moment
// before the server's copy of the deadline runs out, since the timeout
// travels rounded up and counts from arrival), else CANCELLED "context
// canceled".
grpc::Status CancellationStatus(const grpc::CallbackServerContext& ctx);

// The status as an error value's text, "rpc error: code = <Code> desc =
// <message>", with the code names clients of the service know (Canceled,
// DeadlineExceeded, Unavailable, Internal, ...).
std::string StatusErrorText(const grpc::Status& st);

}  // namespace bridge
