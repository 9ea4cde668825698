#include "host/framework_logging.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <string>

#include "common/log.h"

namespace host {
namespace {

void GrpcLog(gpr_log_func_args* args) {
  if (args->severity < GPR_LOG_SEVERITY_ERROR) return;
  common::LogLine(std::string("grpc: ") + (args->message ? args->message : ""));
}

}  // namespace

void RouteFrameworkLogging() {
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function(&GrpcLog);
  // A nullptr handler discards protobuf's messages (e.g. its complaint about
  // invalid UTF-8, which the service reports itself).
  google::protobuf::SetLogHandler(nullptr);
}

}  // namespace host
