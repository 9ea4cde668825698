#include "support/harness.h"

#include <gtest/gtest.h>

#include "api/reflection.h"
#include "api/registration.h"
#include "support/ports.h"

namespace testsupport {

InProcessService::InProcessService(const std::string& natsURL, natslayer::ConnectTuning tuning) {
  std::string err;
  nc_ = natslayer::Connection::Connect(natsURL, {}, &err, tuning);
  if (!nc_) {
    ADD_FAILURE() << "connect: " << err;
    std::abort();
  }
  bridge_ = std::make_unique<bridge::server>(*nc_);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  service_ = api::RegisterNATSServiceServer(builder, bridge_.get());
  api::RegisterReflection(builder);
  unknownPaths_ = api::RegisterUnknownPathHandler(builder);
  grpcServer_ = builder.BuildAndStart();
  address_ = "127.0.0.1:" + std::to_string(port);
}

InProcessService::~InProcessService() {
  grpcServer_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  grpcServer_.reset();
  bridge_.reset();
  nc_.reset();
}

std::shared_ptr<grpc::Channel> InProcessService::NewChannel() const {
  return grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
}

std::unique_ptr<nats::NATSService::Stub> InProcessService::NewStub() const {
  return nats::NATSService::NewStub(NewChannel());
}

namespace {

std::map<std::string, std::string> WithAddr(const std::string& natsURL,
                                            std::map<std::string, std::string> env,
                                            std::string* addr) {
  *addr = "127.0.0.1:" + std::to_string(FreePort());
  env.emplace("NATS_URL", natsURL);
  env.emplace("GRPC_ADDR", *addr);
  return env;
}

}  // namespace

ServiceProcess::ServiceProcess(const std::string& natsURL, std::map<std::string, std::string> env)
    : Process({NATSBRIDGE_BIN}, WithAddr(natsURL, std::move(env), &address_)) {}

bool ServiceProcess::WaitReady(std::chrono::milliseconds timeout) {
  return WaitForLine("gRPC listening on", timeout).has_value();
}

std::unique_ptr<nats::NATSService::Stub> ServiceProcess::NewStub() const {
  return nats::NATSService::NewStub(
      grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()));
}

std::unique_ptr<Process> StartServiceRaw(std::map<std::string, std::string> env) {
  return std::make_unique<Process>(std::vector<std::string>{NATSBRIDGE_BIN}, std::move(env));
}

NatsClient::NatsClient(const std::string& url) {
  natsStatus s = natsConnection_ConnectTo(&nc_, url.c_str());
  if (s != NATS_OK) {
    ADD_FAILURE() << "test client connect: " << natsStatus_GetText(s);
    std::abort();
  }
}

NatsClient::~NatsClient() {
  for (natsSubscription* s : subs_) natsSubscription_Destroy(s);
  natsConnection_Destroy(nc_);
}

natsSubscription* NatsClient::SubscribeSync(const std::string& subject) {
  natsSubscription* sub = nullptr;
  EXPECT_EQ(natsConnection_SubscribeSync(&sub, nc_, subject.c_str()), NATS_OK);
  natsConnection_Flush(nc_);
  subs_.push_back(sub);
  return sub;
}

natsMsg* NatsClient::Next(natsSubscription* sub, std::chrono::milliseconds timeout) {
  natsMsg* m = nullptr;
  if (natsSubscription_NextMsg(&m, sub, timeout.count()) != NATS_OK) return nullptr;
  return m;
}

void NatsClient::Publish(const std::string& subject, const std::string& data) {
  EXPECT_EQ(natsConnection_Publish(nc_, subject.c_str(), data.data(), static_cast<int>(data.size())),
            NATS_OK);
}

void NatsClient::Flush() { natsConnection_Flush(nc_); }

}  // namespace testsupport
