// The bridge record: one `server` serves every call of nats.NATSService on
// the process's one NATS connection.
//
// Thread-safety: gRPC calls the operations concurrently from its callback
// threads. `nc` never changes after construction and is safe for
// concurrent use; `js` is read and written only under `mu`.
//
// Lifetime: created once by the host before serving starts; it must
// outlive the gRPC server (every reactor it hands out holds a plain
// reference to it) and is lent, never owns, the connection.
#pragma once

#include <memory>
#include <shared_mutex>

#include "natslayer/connection.h"
#include "natslayer/jetstream.h"
#include "proto/nats.grpc.pb.h"

namespace bridge {

// The generated callback service is the fallback: every operation this
// record does not override answers Unimplemented.
using NATSServiceServer = nats::NATSService::CallbackService;

class server final : public NATSServiceServer {
 public:
  explicit server(natslayer::Connection& conn) : nc(conn) {}

  // Core publish; always ends with status OK, the outcome in the response.
  grpc::ServerUnaryReactor* Publish(grpc::CallbackServerContext* ctx,
                                    const nats::PublishRequest* req,
                                    nats::PublishResponse* resp) override;

  // Makes a fresh JetStream context the current one; a replaced context is
  // not closed, and calls already using it finish on it. Sends nothing;
  // always ends with status OK.
  grpc::ServerUnaryReactor* GetJetStream(grpc::CallbackServerContext* ctx,
                                         const nats::JetStreamOptions* req,
                                         nats::JetStreamResponse* resp) override;

  // Publishes through the current JetStream context and answers with the
  // first of: the stream's acknowledgement, an error, the wait running out,
  // the call's cancellation. A waiting call holds no thread. Always ends
  // with status OK, the outcome in the response.
  grpc::ServerUnaryReactor* JetStreamPublish(grpc::CallbackServerContext* ctx,
                                             const nats::JetStreamPublishRequest* req,
                                             nats::JetStreamPublishResponse* resp) override;

  // Streams the messages of a NATS subscription (subject, optional queue
  // group) until the client ends the call, max_msgs messages have been sent
  // or a send fails. Holds no thread while waiting; see subscribe_call.h.
  grpc::ServerWriteReactor<nats::Message>* Subscribe(grpc::CallbackServerContext* ctx,
                                                     const nats::SubscribeRequest* req) override;

 private:
  natslayer::Connection& nc;  // lent by the host for the life of the process
  mutable std::shared_mutex mu;  // guards the JetStream context slot alone
  // The JetStream context slot: empty until the first GetJetStream, then
  // replaced whole by each. Guarded by mu; users copy it and let go of mu.
  std::shared_ptr<natslayer::JetStream> js;
};

}  // namespace bridge
