#include "host/health.h"

#include <grpcpp/alarm.h>

#include <chrono>

#include "proto/nats.grpc.pb.h"

namespace host {

void Health::Attach(grpc::HealthCheckServiceInterface* hc) {
  std::lock_guard<std::mutex> lock(mu_);
  hc_ = hc;
  ApplyLocked();
}

void Health::SetNatsUp(bool up) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    natsUp_ = up;
    if (hc_ == nullptr || stopped_) return;
  }
  // One alarm per update: an alarm cannot be set again while its callback
  // may still run.
  auto* alarm = new grpc::Alarm();
  alarm->Set(std::chrono::system_clock::now(), [this, alarm](bool /*fired*/) {
    delete alarm;
    std::lock_guard<std::mutex> lock(mu_);
    ApplyLocked();
  });
}

void Health::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  // gRPC's own stop of health checking: every status NOT_SERVING, and no
  // later change takes effect.
  if (hc_ != nullptr) hc_->Shutdown();
}

void Health::ApplyLocked() {
  if (hc_ == nullptr || stopped_ || applied_ == natsUp_) return;
  applied_ = natsUp_;
  hc_->SetServingStatus("", natsUp_);
  hc_->SetServingStatus(nats::NATSService::service_full_name(), natsUp_);
}

}  // namespace host
