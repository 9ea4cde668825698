// Keeps the frameworks' own diagnostics from breaking the log format.
// gRPC's errors become ordinary timestamped lines ("grpc: ..."); its
// lower-severity chatter and everything protobuf logs are dropped.
#pragma once

namespace host {

// Call once, before the first gRPC or protobuf use.
void RouteFrameworkLogging();

}  // namespace host
