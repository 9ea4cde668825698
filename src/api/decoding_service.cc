#include "api/decoding_service.h"

#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/impl/codegen/proto_buffer_reader.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <functional>

namespace api {

std::string DecodeErrorText(const grpc::ByteBuffer& bytes, google::protobuf::Message* into) {
  {
    // The reader only reads the buffer; it takes a non-const pointer for
    // no other reason.
    grpc::ProtoBufferReader reader(const_cast<grpc::ByteBuffer*>(&bytes));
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
  using Operation =
      std::function<grpc::ServerUnaryReactor*(grpc::CallbackServerContext*, const Req*, Resp*)>;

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
      if (!ser.ok())
        s = grpc::Status(grpc::StatusCode::INTERNAL,
                         "grpc: error while marshaling: " + ser.error_message());
    }
    Finish(std::move(s));
  }

  Req req_;
  Resp resp_;
  grpc::ByteBuffer* const out_;
  TypedCall call_;
  grpc::ServerUnaryReactor* inner_ = nullptr;
};

// The stream one typed Subscribe reactor sees: each Message it writes is
// serialized into the raw call (one write in flight, as the reactor
// guarantees), and the raw call's events are passed on to it.
class StreamRelay final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  using Operation = std::function<grpc::ServerWriteReactor<nats::Message>*(
      grpc::CallbackServerContext*, const nats::SubscribeRequest*)>;

  StreamRelay(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* in, const Operation& op)
      : writer_(this) {
    const std::string err = DecodeErrorText(*in, &req_);
    if (!err.empty()) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL,
                          "grpc: failed to unmarshal the received message: " + err));
      return;
    }
    inner_ = op(ctx, &req_);
    writer_.Bind(inner_);
  }

  void OnSendInitialMetadataDone(bool ok) override {
    if (inner_ != nullptr) inner_->OnSendInitialMetadataDone(ok);
  }
  void OnWriteDone(bool ok) override {
    if (inner_ != nullptr) inner_->OnWriteDone(ok);
  }
  void OnCancel() override {
    if (inner_ != nullptr) inner_->OnCancel();
  }
  void OnDone() override {
    if (inner_ != nullptr) inner_->OnDone();
    delete this;
  }

 private:
  class TypedWriter final : public grpc::ServerCallbackWriter<nats::Message> {
   public:
    explicit TypedWriter(StreamRelay* relay) : relay_(relay) {}
    void Bind(grpc::ServerWriteReactor<nats::Message>* r) { BindReactor(r); }
    void Finish(grpc::Status s) override { relay_->Finish(std::move(s)); }
    void SendInitialMetadata() override { relay_->StartSendInitialMetadata(); }
    void Write(const nats::Message* msg, grpc::WriteOptions options) override {
      if (relay_->Serialize(*msg)) relay_->StartWrite(&relay_->out_, options);
    }
    void WriteAndFinish(const nats::Message* msg, grpc::WriteOptions options,
                        grpc::Status s) override {
      if (relay_->Serialize(*msg))
        relay_->StartWriteAndFinish(&relay_->out_, options, std::move(s));
    }

   private:
    grpc::internal::ServerReactor* reactor() override { return relay_->inner_; }
    void CallOnDone() override {}  // the raw call's OnDone drives the typed one
    StreamRelay* const relay_;
  };

  // False (and the call finished with Internal) when `msg` cannot be encoded.
  bool Serialize(const nats::Message& msg) {
    out_.Clear();
    bool own = false;
    grpc::Status st = grpc::SerializationTraits<nats::Message>::Serialize(msg, &out_, &own);
    if (st.ok()) return true;
    Finish(grpc::Status(grpc::StatusCode::INTERNAL,
                        "grpc: error while marshaling: " + st.error_message()));
    return false;
  }

  nats::SubscribeRequest req_;
  grpc::ByteBuffer out_;  // the message being written; one write at a time
  TypedWriter writer_;
  grpc::ServerWriteReactor<nats::Message>* inner_ = nullptr;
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

grpc::ServerWriteReactor<grpc::ByteBuffer>* DecodingNATSService::Subscribe(
    grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* req) {
  return new StreamRelay(ctx, req, [this](auto* c, auto* q) { return impl_.Subscribe(c, q); });
}

}  // namespace api
