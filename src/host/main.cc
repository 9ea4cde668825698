// natsbridge: a gRPC front for a NATS server. Configured by NATS_URL and
// GRPC_ADDR (METRICS_ADDR and SHUTDOWN_GRACE optional); logs to standard
// error; stops on SIGINT or SIGTERM.
#include "host/runtime_tuning.h"
#include "host/service.h"

int main() {
  host::TuneRuntime();
  host::Run();
}
