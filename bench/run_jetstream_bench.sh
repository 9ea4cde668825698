#!/usr/bin/env bash
# Runs jetstream_bench against a throw-away nats-server with a file-backed
# JetStream store.   bench/run_jetstream_bench.sh <build dir> [tool args...]
set -euo pipefail
build="${1:?build directory (configured with -DBUILD_BENCH=ON)}"; shift
store=$(mktemp -d /tmp/nb-bench-XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nats-server -a 127.0.0.1 -p "$port" -js -sd "$store" >"$store/server.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$store"' EXIT
for _ in $(seq 100); do
  grep -q "Server is ready" "$store/server.log" && break
  sleep 0.1
done
NATS_URL="nats://127.0.0.1:$port" "$build/bench/jetstream_bench" "$@"
