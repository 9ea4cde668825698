#include "api/decoding_service.h"

#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/impl/codegen/proto_buffer_reader.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <functional>

namespace api {

std::string DecodeErrorText(const grpc::ByteBuffer& bytes, google::protobuf::Message* into) {
  grpc::ByteBuffer copy(bytes);  // shares the slices
  {
    grpc::ProtoBufferReader reader(&copy);
    if (into->ParseFromZeroCopyStream(&reader)) return std::string();
  }
  // Tell bad wire format from a string field that is not UTF-8: the wire
  // format alone can be walked without looking at field contents.
  grpc::ByteBuffer again(bytes);
  grpc::ProtoBufferReader reader(&again);
  google::protobuf::UnknownFieldSet fields;
  if (fields.ParseFromZeroCopyStream(&reader)) return "string field contains invalid UTF-8";
  return "proto: cannot parse invalid wire-format data";
}

namespace {

// The call one typed bridge reactor sees. Its Finish serializes the typed
// response into the raw call's buffer and then finishes the raw call; the
// raw call's OnCancel and OnDone are passed on to the typed reactor.
template <class Req, class Resp>
class Relay final : public grpc::ServerUnaryReactor {
 public:
  using Operation = std::function<grpc::ServerUnaryReactor*(grpc::CallbackServerContext*,
                                                            const Req*, Resp*)>;

  Relay(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* in, grpc::ByteBuffer* out,
        const Operation& op)
      : out_(out), call_(this) {
    const std::string err = DecodeErrorText(*in, &req_);
    if (!err.empty()) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request: " + err));
      return;
    }
    inner_ = op(ctx, &req_, &resp_);
    call_.Bind(inner_);
  }

  void OnCancel() override {
    if (inner_ != nullptr) inner_->OnCancel();
  }

  void OnDone() override {
    if (inner_ != nullptr) inner_->OnDone();
    delete this;
  }

 private:
  class TypedCall final : public grpc::ServerCallbackUnary {
   public:
    explicit TypedCall(Relay* relay) : relay_(relay) {}
    void Bind(grpc::ServerUnaryReactor* r) { BindReactor(r); }
    void Finish(grpc::Status s) override { relay_->FinishTyped(std::move(s)); }
    void SendInitialMetadata() override { relay_->StartSendInitialMetadata(); }

   private:
    grpc::internal::ServerReactor* reactor() override { return relay_->inner_; }
    void CallOnDone() override {}  // the raw call's OnDone drives the typed one
    Relay* const relay_;
  };

  void FinishTyped(grpc::Status s) {
    if (s.ok()) {
      bool own = false;
      grpc::Status ser = grpc::SerializationTraits<Resp>::Serialize(resp_, out_, &own);
      if (!ser.ok()) s = grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error while marshaling: " + ser.error_message());
    }
    Finish(std::move(s));
  }

  Req req_;
  Resp resp_;
  grpc::ByteBuffer* const out_;
  TypedCall call_;
  grpc::ServerUnaryReactor* inner_ = nullptr;
};

}  // namespace

grpc::ServerUnaryReactor* DecodingNATSService::Publish(grpc::CallbackServerContext* ctx,
                                                       const grpc::ByteBuffer* req,
                                                       grpc::ByteBuffer* resp) {
  return new Relay<nats::PublishRequest, nats::PublishResponse>(
      ctx, req, resp, [this](auto* c, auto* q, auto* r) { return impl_.Publish(c, q, r); });
}

grpc::ServerUnaryReactor* DecodingNATSService::GetJetStream(grpc::CallbackServerContext* ctx,
                                                            const grpc::ByteBuffer* req,
                                                            grpc::ByteBuffer* resp) {
  return new Relay<nats::JetStreamOptions, nats::JetStreamResponse>(
      ctx, req, resp, [this](auto* c, auto* q, auto* r) { return impl_.GetJetStream(c, q, r); });
}

grpc::ServerUnaryReactor* DecodingNATSService::JetStreamPublish(grpc::CallbackServerContext* ctx,
                                                                const grpc::ByteBuffer* req,
                                                                grpc::ByteBuffer* resp) {
  return new Relay<nats::JetStreamPublishRequest, nats::JetStreamPublishResponse>(
      ctx, req, resp,
      [this](auto* c, auto* q, auto* r) { return impl_.JetStreamPublish(c, q, r); });
}

grpc::ServerWriteReactor<nats::Message>* DecodingNATSService::Subscribe(
    grpc::CallbackServerContext* ctx, const nats::SubscribeRequest* req) {
  return impl_.Subscribe(ctx, req);
}

}  // namespace api
