// gRPC server reflection, served as both grpc.reflection.v1.ServerReflection
// and grpc.reflection.v1alpha.ServerReflection from the descriptors
// compiled into the process (protobuf's generated pool).
//
// Each ServerReflectionInfo stream answers its requests one by one, in
// order; every response echoes the request's host as valid_host and the
// request itself as original_request:
//  - list_services: the names of all services registered on the server
//    (including both reflection services), sorted;
//  - file_by_filename, file_containing_symbol, file_containing_extension:
//    the serialized FileDescriptorProto of that file (with json_name set),
//    followed by those of its transitive dependencies, each file once;
//  - all_extension_numbers_of_type: the type's known extension numbers,
//    ascending;
//  - an unknown file, symbol, type or extension: error_response with
//    error_code 5 (NOT_FOUND), the stream stays open;
//  - a request with no message_request set ends the stream with
//    InvalidArgument.
#pragma once

#include <grpcpp/server_builder.h>

namespace api {

// Registers both reflection services on the server `builder` builds. Call
// once per builder, before BuildAndStart; the services live as long as that
// server.
void RegisterReflection(grpc::ServerBuilder& builder);

}  // namespace api
