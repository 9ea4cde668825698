// Owning handles for libnats objects. Nothing above the NATS layer calls a
// nats*_Destroy function by hand.
#pragma once

#include <nats/nats.h>

#include <memory>

namespace natslayer {

struct MsgDeleter {
  void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
struct SubscriptionDeleter {
  void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }
};

using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;
using OptionsPtr = std::unique_ptr<natsOptions, OptionsDeleter>;
using SubscriptionPtr = std::unique_ptr<natsSubscription, SubscriptionDeleter>;

}  // namespace natslayer
