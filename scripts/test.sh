#!/usr/bin/env bash
# Installs dependencies, builds and runs the whole test suite: the release
# build, then the same suite under AddressSanitizer (+LeakSanitizer, UBSan),
# then the concurrency stress tests (test names containing "Stress") under
# ThreadSanitizer. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

run_suite() {
  local dir="$1"; shift
  ctest --test-dir "$dir" -j2 --output-on-failure --timeout 300 "$@"
}

dir=$(scripts/build.sh release)
run_suite "$dir"

dir=$(scripts/build.sh asan)
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 run_suite "$dir"

dir=$(scripts/build.sh tsan)
# The stress tests, every transport in process (the NATS connection's I/O
# thread beside gRPC's), and the connection's loss and recovery.
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
  run_suite "$dir" -R "Stress|AllTransports|EachLossReportsItsCause|SubscriptionLimit" --no-tests=error
