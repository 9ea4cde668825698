// GetJetStream: a fresh JetStream context for the bridge, made locally.
#include <mutex>
#include <utility>

#include "bridge/codec.h"
#include "bridge/jetstream_options.h"
#include "bridge/server.h"
#include "common/duration.h"
#include "common/log.h"

namespace bridge {

natslayer::JetStreamOptions JetStreamOptionsOf(const nats::JetStreamOptions& req) {
  natslayer::JetStreamOptions opts;
  opts.prefix = req.prefix();
  opts.domain = req.domain();
  if (req.timeout() > 0) opts.requestWaitNanos = common::SecondsToNanos(req.timeout());
  return opts;
}

void server::UseJetStream(const nats::JetStreamOptions& opts) {
  // Creation sends nothing and cannot fail, whatever the connection's state.
  std::shared_ptr<natslayer::JetStream> fresh =
      natslayer::JetStream::Create(nc, JetStreamOptionsOf(opts));
  std::shared_ptr<natslayer::JetStream> replaced;
  {
    std::unique_lock<std::shared_mutex> lock(mu);
    replaced = std::exchange(js, std::move(fresh));
  }
  // Our reference to the replaced context goes after the lock; calls that
  // copied it keep it, and it ends only when the last of them lets go.
  replaced.reset();
  common::LogLine("JetStream context configured");
}

grpc::ServerUnaryReactor* server::GetJetStream(grpc::CallbackServerContext* ctx,
                                               const grpc::ByteBuffer* request,
                                               grpc::ByteBuffer* response) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  nats::JetStreamOptions req;
  if (grpc::Status st = DecodeRequest(*request, &req); !st.ok()) {
    reactor->Finish(st);
    return reactor;
  }
  UseJetStream(req);
  nats::JetStreamResponse resp;
  resp.set_ok(true);
  reactor->Finish(EncodeResponse(resp, response));
  return reactor;
}

}  // namespace bridge
