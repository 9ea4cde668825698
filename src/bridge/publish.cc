// Publish: one core NATS publish per call, answered in-band.
#include "bridge/headers.h"
#include "bridge/server.h"

namespace bridge {

grpc::ServerUnaryReactor* server::Publish(grpc::CallbackServerContext* ctx,
                                          const nats::PublishRequest* req,
                                          nats::PublishResponse* resp) {
  const std::optional<natslayer::Header> header = toNATSHeader(req->headers());
  natslayer::Status st = nc.Publish(req->subject(), req->reply(), header ? &*header : nullptr,
                                    req->payload());
  resp->set_ok(st.ok());
  if (!st.ok()) resp->set_err(st.text());
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

}  // namespace bridge
