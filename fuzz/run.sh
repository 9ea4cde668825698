#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (ASan + UBSan) into
# build-fuzz/ and runs each for a short while.
#   fuzz/run.sh [seconds per target, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
out=build-fuzz
mkdir -p "$out"
cxx=$(command -v clang++-14 || command -v clang++)
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -Isrc -Wall -Wextra -Werror)
build() {  # name sources...
  local name="$1"; shift
  "$cxx" "${flags[@]}" "$@" -o "$out/$name"
}
build protocol_fuzz fuzz/protocol_fuzz.cc src/natslayer/parser.cc src/natslayer/received_header.cc
build publish_fuzz fuzz/publish_fuzz.cc src/natslayer/protocol.cc src/natslayer/subject.cc \
  src/natslayer/received_header.cc
for t in protocol_fuzz publish_fuzz; do
  mkdir -p "$out/corpus-$t"
  echo "fuzzing $t for ${seconds}s" >&2
  "$out/$t" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$out/corpus-$t" \
    fuzz/seeds/"$t" >"$out/$t.log" 2>&1 || { tail -50 "$out/$t.log" >&2; exit 1; }
  grep -E "stat::number_of_executed_units" "$out/$t.log" >&2 || true
done
