#include "bridge/codec.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <google/protobuf/unknown_field_set.h>
#include <climits>
#include <string>

#include "common/log.h"

namespace bridge {
namespace {

// Why `in` does not decode as `req`: protobuf only says that it did not, so
// tell a broken wire format from a string field that is not UTF-8 by
// walking the wire format alone, which never looks into field contents.
std::string DecodeFailure(const grpc::ByteBuffer& in) {
  grpc::ByteBuffer again(in);
  grpc::ProtoBufferReader reader(&again);
  google::protobuf::UnknownFieldSet fields;
  if (fields.ParseFromZeroCopyStream(&reader)) return "string field contains invalid UTF-8";
  return "proto: cannot parse invalid wire-format data";
}

grpc::Status Decode(const grpc::ByteBuffer& in, google::protobuf::Message* req,
                    const char* failure) {
  const size_t size = in.Length();
  if (size > kMaxRequestBytes) {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        common::Sprintf("grpc: received message larger than max (%zu vs. %zu)",
                                        size, kMaxRequestBytes));
  }
  {
    // The reader only reads the buffer; it takes a non-const pointer for
    // no other reason.
    grpc::ProtoBufferReader reader(const_cast<grpc::ByteBuffer*>(&in));
    if (req->ParseFromZeroCopyStream(&reader)) return grpc::Status::OK;
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, failure + DecodeFailure(in));
}

}  // namespace

grpc::Status DecodeRequest(const grpc::ByteBuffer& in, google::protobuf::Message* req) {
  return Decode(in, req, "grpc: error unmarshalling request: ");
}

grpc::Status DecodeStreamRequest(const grpc::ByteBuffer& in, google::protobuf::Message* req) {
  return Decode(in, req, "grpc: failed to unmarshal the received message: ");
}

grpc::Status EncodeResponse(const google::protobuf::Message& resp, grpc::ByteBuffer* out) {
  // Responses are a few dozen bytes: one slice, written in place.
  const size_t size = resp.ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX)) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "grpc: error while marshaling: message too large");
  }
  grpc::Slice slice(size);
  resp.SerializeWithCachedSizesToArray(const_cast<uint8_t*>(slice.begin()));
  grpc::ByteBuffer bytes(&slice, 1);
  out->Swap(&bytes);
  return grpc::Status::OK;
}

}  // namespace bridge
