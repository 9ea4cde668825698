// The gRPC-side ceiling: nats.NATSService on the same gRPC build and the
// same callback API as the service, with handlers that do no NATS work.
//
//   Publish           answers ok at once.
//   JetStreamPublish  answers ok (stream "NOOP", seq 1) at once; a subject
//                     starting with "stall." is never answered until the
//                     client cancels, and writes a "waiting:" line.
//   Subscribe         subject "noop.<bytes>": writes pre-built Messages
//                     with a payload of that many bytes as fast as the
//                     client reads them, corking every write but the first
//                     (as the service does while messages are queued).
//                     Any other subject: an idle stream that writes a
//                     "subscribed:" line, sends its response headers and
//                     waits for the client to end it.
//   GetJetStream      answers ok.
//
// Configured like the service: GRPC_ADDR (default localhost:50052). Writes
// "gRPC listening on <addr>" to standard error when serving and stops
// gracefully on SIGTERM or SIGINT.
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "host/runtime_tuning.h"
#include "proto/nats.grpc.pb.h"

namespace {

// One line to standard error, in a single write so lines never interleave.
void Line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Writes copies of one pre-built Message until the client ends the call.
class FloodWriter final : public grpc::ServerWriteReactor<nats::Message> {
 public:
  FloodWriter(const std::string& subject, size_t bytes) {
    msg_.set_subject(subject);
    msg_.set_data(std::string(bytes, 'n'));
    StartWrite(&msg_);  // the first write carries the headers: never corked
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    StartWrite(&msg_, grpc::WriteOptions().set_buffer_hint());
  }
  void OnDone() override { delete this; }

 private:
  nats::Message msg_;
};

// Holds the call open until the client ends it. Its response headers go at
// once, as the service sends them once subscribed.
class IdleStream final : public grpc::ServerWriteReactor<nats::Message> {
 public:
  explicit IdleStream(const std::string& subject) {
    Line("subscribed: subject=" + subject);
    StartSendInitialMetadata();
  }
  void OnCancel() override { Finish(grpc::Status::OK); }
  void OnDone() override { delete this; }
};

// A JetStreamPublish that waits for an acknowledgement that never comes.
class StalledCall final : public grpc::ServerUnaryReactor {
 public:
  explicit StalledCall(const std::string& subject) { Line("waiting: subject=" + subject); }
  void OnCancel() override { Finish(grpc::Status::OK); }
  void OnDone() override { delete this; }
};

class NoopService final : public nats::NATSService::CallbackService {
  grpc::ServerUnaryReactor* Publish(grpc::CallbackServerContext* ctx,
                                    const nats::PublishRequest* /*req*/,
                                    nats::PublishResponse* resp) override {
    resp->set_ok(true);
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  grpc::ServerUnaryReactor* GetJetStream(grpc::CallbackServerContext* ctx,
                                         const nats::JetStreamOptions* /*req*/,
                                         nats::JetStreamResponse* resp) override {
    resp->set_ok(true);
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  grpc::ServerUnaryReactor* JetStreamPublish(grpc::CallbackServerContext* ctx,
                                             const nats::JetStreamPublishRequest* req,
                                             nats::JetStreamPublishResponse* resp) override {
    if (std::string_view(req->subject()).starts_with("stall.")) {
      return new StalledCall(req->subject());
    }
    resp->set_ok(true);
    resp->set_stream("NOOP");
    resp->set_seq(1);
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  grpc::ServerWriteReactor<nats::Message>* Subscribe(grpc::CallbackServerContext* /*ctx*/,
                                                     const nats::SubscribeRequest* req) override {
    const std::string& subject = req->subject();
    if (std::string_view(subject).starts_with("noop.")) {
      return new FloodWriter(subject, std::strtoul(subject.c_str() + 5, nullptr, 10));
    }
    return new IdleStream(subject);
  }
};

}  // namespace

int main() {
  // The same framework settings as the service, so that the two compare.
  host::TuneRuntime();
  // Stop requests are taken by sigwait on the main thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const char* env = std::getenv("GRPC_ADDR");
  const std::string addr = env != nullptr && *env != '\0' ? env : "localhost:50052";
  NoopService service;
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort(addr, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    Line("failed to listen on " + addr);
    return 1;
  }
  Line("gRPC listening on " + addr);
  int signo = 0;
  sigwait(&stop, &signo);
  server->Shutdown();
  return 0;
}
