#!/usr/bin/env bash
# Installs dependencies, builds and runs the whole test suite: the release
# build, a plain Release compile of two objects, the fuzz targets for a
# short while, then the same suite under AddressSanitizer (+LeakSanitizer,
# UBSan), then the concurrency stress tests, the transports and the
# connection's losses under ThreadSanitizer. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# No compiler cache here: CI builds a fresh clone, where every lookup misses
# and storing the results only adds a third to the build; a checkout that
# runs this again rebuilds only what changed anyway. scripts/build.sh keeps
# the cache for the development loop.
export CCACHE_DISABLE=1

run_suite() {
  local dir="$1"; shift
  ctest --test-dir "$dir" -j2 --output-on-failure --timeout 300 "$@"
}

dir=$(scripts/build.sh release)
run_suite "$dir"

# A plain Release tree, configured as a packager would (no options of ours,
# the system compiler at -O3): warnings must not be errors by default, and
# the file where GCC 12 once reported a false -Wrestrict at -O3, plus the
# host's start-up (gRPC's and the generated headers), must compile without
# a warning. Two objects, not the service: a full plain build of natsbridge
# costs about 3 more minutes on 2 cores, without a compiler cache.
plain=build-plain
cmake -S . -B "$plain" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
if grep -qE -e '-Werror[ "]' "$plain/compile_commands.json"; then
  echo "a plain build makes warnings errors" >&2
  exit 1
fi
if ! out=$(ninja -C "$plain" CMakeFiles/nb_host.dir/src/host/listen_address.cc.o \
  CMakeFiles/nb_host.dir/src/host/service.cc.o 2>&1) || grep -q 'warning:' <<<"$out"; then
  echo "$out" >&2
  exit 1
fi

# What a NATS server sends and what a request can make us write, fuzzed.
bash fuzz/run.sh 30

dir=$(scripts/build.sh asan)
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 run_suite "$dir"

# Only the four test programs it runs (and what they start), to keep CI short.
dir=$(scripts/build.sh tsan events_test jetstream_test subscribe_test transport_test)
# The stress tests, every transport in process (the NATS connection's I/O
# thread beside gRPC's), and the connection's loss and recovery.
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
  run_suite "$dir" -R "Stress|AllTransports|EachLossReportsItsCause|SubscriptionLimit" --no-tests=error
