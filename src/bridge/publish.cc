// Publish: one core NATS publish per call, answered in-band on the
// framework's default reactor.
#include "bridge/codec.h"
#include "bridge/headers.h"
#include "bridge/server.h"
#include "proto/nats.pb.h"

namespace bridge {

grpc::ServerUnaryReactor* server::Publish(grpc::CallbackServerContext* ctx,
                                          const grpc::ByteBuffer* request,
                                          grpc::ByteBuffer* response) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  nats::PublishRequest req;
  // A request that fails to decode ends the call with the decoder's status; every later path ends
  // with the status of encoding the response instead.
  if (grpc::Status st = DecodeRequest(*request, &req); !st.ok()) {
    reactor->Finish(st);
    return reactor;
  }
  // Views into req's strings, so req must outlive the publish; an empty map gives nullopt, passed
  // on as a null header, so no header block is sent.
  const std::optional<natslayer::Header> header = toNATSHeader(req.headers());
  const natslayer::Status st =
      nc.Publish(req.subject(), req.reply(), header ? &*header : nullptr, req.payload());
  // Counted only when the connection accepted the message.
  if (st.ok() && observer != nullptr) {
    observer->OnPublished(Observer::Published::kCore, req.payload().size());
  }
  nats::PublishResponse resp;
  resp.set_ok(st.ok());
  if (!st.ok()) resp.set_err(st.text());
  reactor->Finish(EncodeResponse(resp, response));
  return reactor;
}

}  // namespace bridge
