// natsbridge-cli: a small gRPC client for trying the service by hand.
//
//   natsbridge-cli [-a host:port] list
//   natsbridge-cli [-a host:port] describe [symbol]       (default nats.NATSService)
//   natsbridge-cli [-a host:port] publish SUBJECT PAYLOAD [NAME=VALUE ...]
//   natsbridge-cli [-a host:port] subscribe SUBJECT [QUEUE [MAX_MSGS]]
//   natsbridge-cli [-a host:port] jetstream [PREFIX [DOMAIN [TIMEOUT_S]]]
//   natsbridge-cli [-a host:port] jspublish SUBJECT PAYLOAD [STREAM [WAIT_S [TTL_S]]]
//   natsbridge-cli [-a host:port] health [-w] [SERVICE]   (default "": the whole server)
//
// `list` and `describe` use server reflection (grpc.reflection.v1) only.
// `health` prints the status (grpc.health.v1 Check), or with -w every status
// as it changes (Watch) until the stream ends; it exits 0 when the (last)
// status is SERVING, 1 otherwise, so it serves as a probe command.
// Output goes to standard output; the address defaults to GRPC_ADDR or
// localhost:50052.
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "proto/grpc/health/v1/health.grpc.pb.h"
#include "proto/grpc/reflection/v1/reflection.grpc.pb.h"
#include "proto/nats.grpc.pb.h"

namespace {

int Usage() {
  std::cerr << "usage: natsbridge-cli [-a host:port] list|describe|publish|subscribe|jetstream|"
               "jspublish|health ...\n";
  return 2;
}

int Fail(const grpc::Status& st) {
  std::cerr << "rpc error: code = " << st.error_code() << " desc = " << st.error_message() << "\n";
  return 1;
}

int Reflect(const std::shared_ptr<grpc::Channel>& ch, const std::string& cmd, const std::string& symbol) {
  auto stub = grpc::reflection::v1::ServerReflection::NewStub(ch);
  grpc::ClientContext ctx;
  auto stream = stub->ServerReflectionInfo(&ctx);
  grpc::reflection::v1::ServerReflectionRequest req;
  if (cmd == "list") {
    req.set_list_services("");
  } else {
    req.set_file_containing_symbol(symbol);
  }
  stream->Write(req);
  stream->WritesDone();
  grpc::reflection::v1::ServerReflectionResponse resp;
  while (stream->Read(&resp)) {
    if (resp.has_list_services_response()) {
      for (const auto& s : resp.list_services_response().service()) std::cout << s.name() << "\n";
    } else if (resp.has_file_descriptor_response()) {
      for (const auto& bytes : resp.file_descriptor_response().file_descriptor_proto()) {
        google::protobuf::FileDescriptorProto fd;
        fd.ParseFromString(bytes);
        std::cout << fd.DebugString();
      }
    } else if (resp.has_error_response()) {
      std::cerr << resp.error_response().error_message() << "\n";
    }
  }
  grpc::Status st = stream->Finish();
  return st.ok() ? 0 : Fail(st);
}

int Health(const std::shared_ptr<grpc::Channel>& ch, bool watch, const std::string& service) {
  using grpc::health::v1::HealthCheckResponse;
  auto stub = grpc::health::v1::Health::NewStub(ch);
  grpc::ClientContext ctx;
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(service);
  HealthCheckResponse resp;
  if (!watch) {
    grpc::Status st = stub->Check(&ctx, req, &resp);
    if (!st.ok()) return Fail(st);
    std::cout << HealthCheckResponse::ServingStatus_Name(resp.status()) << std::endl;
    return resp.status() == HealthCheckResponse::SERVING ? 0 : 1;
  }
  auto reader = stub->Watch(&ctx, req);
  bool serving = false;
  while (reader->Read(&resp)) {
    std::cout << HealthCheckResponse::ServingStatus_Name(resp.status()) << std::endl;
    serving = resp.status() == HealthCheckResponse::SERVING;
  }
  grpc::Status st = reader->Finish();
  if (!st.ok()) return Fail(st);
  return serving ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* env = std::getenv("GRPC_ADDR");
  std::string addr = env && *env ? env : "localhost:50052";
  if (args.size() >= 2 && args[0] == "-a") {
    addr = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (addr.front() == ':') addr = "localhost" + addr;
  if (args.empty()) return Usage();
  auto ch = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
  const std::string cmd = args[0];
  auto arg = [&](size_t i, const std::string& def = "") { return i < args.size() ? args[i] : def; };

  if (cmd == "list" || cmd == "describe") return Reflect(ch, cmd, arg(1, "nats.NATSService"));
  if (cmd == "health") {
    const bool watch = arg(1) == "-w";
    return Health(ch, watch, arg(watch ? 2 : 1));
  }

  auto stub = nats::NATSService::NewStub(ch);
  grpc::ClientContext ctx;
  if (cmd == "publish" && args.size() >= 3) {
    nats::PublishRequest req;
    req.set_subject(args[1]);
    req.set_payload(args[2]);
    for (size_t i = 3; i < args.size(); ++i) {
      auto eq = args[i].find('=');
      (*req.mutable_headers())[args[i].substr(0, eq)] = eq == std::string::npos ? "" : args[i].substr(eq + 1);
    }
    nats::PublishResponse resp;
    grpc::Status st = stub->Publish(&ctx, req, &resp);
    if (!st.ok()) return Fail(st);
    std::cout << resp.DebugString();
    return resp.ok() ? 0 : 1;
  }
  if (cmd == "subscribe" && args.size() >= 2) {
    nats::SubscribeRequest req;
    req.set_subject(args[1]);
    req.set_queue(arg(2));
    req.set_max_msgs(std::atoi(arg(3, "0").c_str()));
    auto reader = stub->Subscribe(&ctx, req);
    nats::Message m;
    while (reader->Read(&m)) std::cout << m.DebugString() << "---" << std::endl;
    grpc::Status st = reader->Finish();
    return st.ok() ? 0 : Fail(st);
  }
  if (cmd == "jetstream") {
    nats::JetStreamOptions req;
    req.set_prefix(arg(1));
    req.set_domain(arg(2));
    req.set_timeout(std::atof(arg(3, "0").c_str()));
    nats::JetStreamResponse resp;
    grpc::Status st = stub->GetJetStream(&ctx, req, &resp);
    if (!st.ok()) return Fail(st);
    std::cout << resp.DebugString();
    return resp.ok() ? 0 : 1;
  }
  if (cmd == "jspublish" && args.size() >= 3) {
    nats::JetStreamPublishRequest req;
    req.set_subject(args[1]);
    req.set_payload(args[2]);
    req.set_stream(arg(3));
    req.set_wait_stall(std::atof(arg(4, "0").c_str()));
    req.set_msg_ttl(std::atof(arg(5, "0").c_str()));
    nats::JetStreamPublishResponse resp;
    grpc::Status st = stub->JetStreamPublish(&ctx, req, &resp);
    if (!st.ok()) return Fail(st);
    std::cout << resp.DebugString();
    return resp.ok() ? 0 : 1;
  }
  return Usage();
}
