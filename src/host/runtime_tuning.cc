/*
 * Turns Abseil's deadlock detection off and raises glibc's trim threshold to 4 MiB, once per
 * process.
 */
#include "host/runtime_tuning.h"

#include <absl/synchronization/mutex.h>
#include <malloc.h>

namespace host {

namespace {
constexpr int kTrimThresholdBytes = 4 * 1024 * 1024;
}  // namespace

void TuneRuntime() {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

}  // namespace host
