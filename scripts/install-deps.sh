#!/usr/bin/env bash
# Installs everything the service and its tests need (with "bench": the
# benchmarks too), from Debian's packages only. Idempotent: does nothing
# when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  nats-server
  googletest libgtest-dev
  nlohmann-json3-dev libssl-dev libboost-dev openssl
  clang-14 libclang-rt-14-dev
  prometheus-cpp-dev
  procps
)
# The benchmarks compare our NATS client with libnats, and glibc's allocator
# with tcmalloc and jemalloc (NB_SERVICE_PRELOAD); nothing else uses them.
if [ "${1:-}" = "bench" ]; then PACKAGES+=(libnats-dev libtcmalloc-minimal4 libjemalloc2); fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}" >&2
$SUDO apt-get update -qq >&2
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >&2
