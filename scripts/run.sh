#!/usr/bin/env bash
# Installs dependencies, builds the service and runs it in the foreground.
# When nothing answers at the configured NATS URL (default
# nats://127.0.0.1:4222), a local `nats-server -js` is started on
# 127.0.0.1:4222 for the service's lifetime and stopped after it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
dir=$(scripts/build.sh release natsbridge natsbridge-cli)

# host:port of the first server of NATS_URL, without scheme or credentials.
first="${NATS_URL:-nats://127.0.0.1:4222}"
first="${first%%,*}"
first="$(echo "$first" | xargs)"
first="${first#*://}"
first="${first##*@}"
first="${first%%/*}"
host="${first%:*}"
port="${first##*:}"
if [ "$host" = "$first" ]; then port=4222; fi
[ -n "$host" ] || host=127.0.0.1

nats_pid=""
cleanup() {
  if [ -n "$nats_pid" ]; then
    kill "$nats_pid" 2>/dev/null || true
    wait "$nats_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

if ! (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
  echo "nothing answers at $host:$port; starting a local nats-server -js on 127.0.0.1:4222" >&2
  store="$(mktemp -d)"
  # Its own session, so Ctrl+C reaches the service only and the drain
  # still has a server to talk to.
  setsid nats-server -js -a 127.0.0.1 -p 4222 -sd "$store" >/dev/null 2>&1 &
  nats_pid=$!
  for _ in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/4222) 2>/dev/null && break
    sleep 0.1
  done
  if [ -z "${NATS_URL:-}" ] || [ "$host:$port" != "127.0.0.1:4222" ]; then
    export NATS_URL="nats://127.0.0.1:4222"
  fi
fi

# The service handles SIGINT/SIGTERM itself; the script waits for it.
trap '' INT
"$dir/natsbridge" &
svc=$!
trap 'kill -TERM $svc 2>/dev/null' TERM
set +e
wait "$svc"
status=$?
while kill -0 "$svc" 2>/dev/null; do wait "$svc"; status=$?; done
exit "$status"
