#!/usr/bin/env bash
# Builds the service, the no-op server and the load tool (build-bench/,
# RelWithDebInfo), starts a throw-away nats-server with a file-backed
# JetStream store, and prints the table of every scenario against its
# ceilings.
#   bench/run.sh [--quick] [publish|subscribe|jetstream|memory|startup|core|flood|spike|scale|allocators]...
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh bench

dir=build-bench
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD"
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCH=ON \
  -DBUILD_TESTING=OFF -DNB_WARNINGS_AS_ERRORS=ON "${launcher[@]}" >/dev/null
# Builds share the machine: one at a time.
flock /tmp/nb-build.lock ninja -C "$dir" -j2 natsbridge nb_noop_server nb_bench >&2

store=$(mktemp -d /tmp/nb-bench-XXXXXX)
port=$("$dir/bench/nb_bench" --free-port)
nats-server -a 127.0.0.1 -p "$port" -js -sd "$store" >"$store/nats-server.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$store"' EXIT
for _ in $(seq 100); do
  grep -q "Server is ready" "$store/nats-server.log" && break
  sleep 0.1
done
grep -q "Server is ready" "$store/nats-server.log" || { cat "$store/nats-server.log" >&2; exit 1; }

# Many concurrent calls and streams: raise the open-file limit as far as allowed.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
# Measurements take the build lock too, so that no build runs meanwhile.
flock /tmp/nb-build.lock "$dir/bench/nb_bench" --service "$dir/natsbridge" \
  --noop "$dir/bench/nb_noop_server" --nats "nats://127.0.0.1:$port" "$@"
