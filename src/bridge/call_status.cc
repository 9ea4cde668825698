/*
 * Decides what a cancelled call ends with by comparing the clock to its deadline, and formats
 * statuses as error text.
 */
#include "bridge/call_status.h"

#include <chrono>

#include "common/log.h"

namespace bridge {
namespace {

// Margin within which an approaching deadline counts as passed.
constexpr std::chrono::milliseconds kDeadlineSlack(100);

// Names as clients of the service spell them, CANCELLED as "Canceled"; any code outside this list
// reads "Unknown".
const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

}  // namespace

grpc::Status CancellationStatus(const grpc::CallbackServerContext& ctx) {
  // With a deadline 5 s after arrival, a cancellation seen at 4.95 s puts now + 100 ms past the
  // deadline, hence DEADLINE_EXCEEDED; one seen at 2 s gives CANCELLED.
  if (std::chrono::system_clock::now() + kDeadlineSlack >= ctx.deadline()) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  }
  return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
}

// For example UNAVAILABLE with "no responders" reads "rpc error: code = Unavailable desc = no
// responders".
std::string StatusErrorText(const grpc::Status& st) {
  return common::Sprintf("rpc error: code = %s desc = %s", CodeName(st.error_code()),
                         st.error_message().c_str());
}

}  // namespace bridge
