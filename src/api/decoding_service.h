// nats.NATSService as registered on the gRPC server: the unary methods take
// their request bytes raw, decode them here and hand the typed request to
// the bridge record.
//
// gRPC C++'s typed callback handlers answer a request that does not decode
// with UNIMPLEMENTED and no message; decoding here lets such a call end
// with INTERNAL "grpc: error unmarshalling request: <reason>" (Subscribe:
// "grpc: failed to unmarshal the received message: <reason>"), invalid
// UTF-8 in a string field included, without reaching the bridge. The typed
// reactors of the bridge run unchanged on top: their writes and finish are
// serialized here into the raw call, as gRPC would do it for a typed one.
//
// Lifetime: must outlive the gRPC server it is registered on; `impl` must
// outlive it.
#pragma once

#include <memory>

#include "bridge/server.h"

namespace api {

using DecodingBase = nats::NATSService::WithRawCallbackMethod_Publish<
    nats::NATSService::WithRawCallbackMethod_GetJetStream<
        nats::NATSService::WithRawCallbackMethod_JetStreamPublish<
            nats::NATSService::WithRawCallbackMethod_Subscribe<nats::NATSService::Service>>>>;

class DecodingNATSService final : public DecodingBase {
 public:
  explicit DecodingNATSService(bridge::NATSServiceServer& impl) : impl_(impl) {}

  grpc::ServerUnaryReactor* Publish(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* req,
                                    grpc::ByteBuffer* resp) override;
  grpc::ServerUnaryReactor* GetJetStream(grpc::CallbackServerContext* ctx,
                                         const grpc::ByteBuffer* req,
                                         grpc::ByteBuffer* resp) override;
  grpc::ServerUnaryReactor* JetStreamPublish(grpc::CallbackServerContext* ctx,
                                             const grpc::ByteBuffer* req,
                                             grpc::ByteBuffer* resp) override;
  grpc::ServerWriteReactor<grpc::ByteBuffer>* Subscribe(grpc::CallbackServerContext* ctx,
                                                        const grpc::ByteBuffer* req) override;

 private:
  bridge::NATSServiceServer& impl_;
};

// Decodes `bytes` into `into`. Returns "" on success, else the reason that
// follows "grpc: error unmarshalling request: ".
std::string DecodeErrorText(const grpc::ByteBuffer& bytes, google::protobuf::Message* into);

}  // namespace api
