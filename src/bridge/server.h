// The bridge record: one `server` serves every call of nats.NATSService on
// the process's one NATS connection. It is the service registered with the
// gRPC server: every method takes the call's bytes raw, decodes its request
// once (bridge/codec.h) and hands the call to one reactor of its kind:
//  - Publish and GetJetStream answer at once on the framework's default
//    reactor (publish.cc, get_jetstream.cc);
//  - JetStreamPublish waits for its acknowledgement on a reactor of its own
//    (jetstream_publish.cc);
//  - Subscribe streams on a write reactor of its own (subscribe_call.h).
//
// Thread-safety: gRPC calls the methods concurrently from its callback
// threads. `nc` and `observer` never change after construction and are safe
// for concurrent use; `js` is read and written only under `mu`; `openCalls`
// is safe for concurrent use.
//
// Lifetime: created once by the host before serving starts; it must
// outlive the gRPC server (every reactor it hands out holds a plain
// reference to the connection) and is lent, never owns, the connection and
// the observer, which must outlive it likewise.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <shared_mutex>

#include "bridge/call_limit.h"
#include "bridge/observer.h"
#include "natslayer/connection.h"
#include "natslayer/jetstream.h"
#include "proto/nats.grpc.pb.h"

namespace bridge {

// The generated service: each method it leaves alone answers Unimplemented
// ("method Publish not implemented", ...).
using UnimplementedNATSServiceServer = nats::NATSService::Service;

// The service interface with every method taking raw bytes.
using NATSServiceServer = nats::NATSService::WithRawCallbackMethod_Publish<
    nats::NATSService::WithRawCallbackMethod_GetJetStream<
        nats::NATSService::WithRawCallbackMethod_JetStreamPublish<
            nats::NATSService::WithRawCallbackMethod_Subscribe<UnimplementedNATSServiceServer>>>>;

class server final : public NATSServiceServer {
 public:
  // `observer` null: nothing is counted. At most `maxOpenCalls` Subscribe
  // streams and waiting JetStreamPublish calls at once (0: no bound); past
  // it a new one ends at once with RESOURCE_EXHAUSTED.
  explicit server(natslayer::Connection& conn, Observer* obs = nullptr, uint64_t maxOpenCalls = 0)
      : nc(conn), observer(obs), openCalls(maxOpenCalls) {}

  // Core publish; always ends with status OK (once decoded), the outcome in
  // the response.
  grpc::ServerUnaryReactor* Publish(grpc::CallbackServerContext* ctx,
                                    const grpc::ByteBuffer* request,
                                    grpc::ByteBuffer* response) override;

  // Makes a fresh JetStream context the current one; a replaced context is
  // not closed, and calls already using it finish on it. Sends nothing;
  // always ends with status OK (once decoded).
  grpc::ServerUnaryReactor* GetJetStream(grpc::CallbackServerContext* ctx,
                                         const grpc::ByteBuffer* request,
                                         grpc::ByteBuffer* response) override;

  // Publishes through the current JetStream context and answers with the
  // first of: the stream's acknowledgement, an error, the wait running out,
  // the call's cancellation. A waiting call holds no thread. Always ends
  // with status OK (once decoded and under the open-call bound), the
  // outcome in the response.
  grpc::ServerUnaryReactor* JetStreamPublish(grpc::CallbackServerContext* ctx,
                                             const grpc::ByteBuffer* request,
                                             grpc::ByteBuffer* response) override;

  // Makes a fresh JetStream context with `opts` the current one, as
  // GetJetStream does (the line included). For the host, to configure a
  // default context before serving.
  void UseJetStream(const nats::JetStreamOptions& opts);

  // Streams the messages of a NATS subscription (subject, optional queue
  // group) until the client ends the call, max_msgs messages have been sent
  // or a send fails. Holds no thread while waiting; see subscribe_call.h.
  grpc::ServerWriteReactor<grpc::ByteBuffer>* Subscribe(grpc::CallbackServerContext* ctx,
                                                        const grpc::ByteBuffer* request) override;

 private:
  natslayer::Connection& nc;     // lent by the host for the life of the process
  Observer* const observer;      // lent likewise; null when nothing is counted
  CallLimit openCalls;           // the Subscribe streams and waiting JetStreamPublish calls
  mutable std::shared_mutex mu;  // guards the JetStream context slot alone
  // The JetStream context slot: empty until the first GetJetStream, then
  // replaced whole by each. Guarded by mu; users copy it and let go of mu.
  std::shared_ptr<natslayer::JetStream> js;
};

}  // namespace bridge
