#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh [release|asan|tsan] [ninja targets...]   (default: release, everything)
# Build directories: build/, build-asan/, build-tsan/.
set -euo pipefail
cd "$(dirname "$0")/.."

flavour="${1:-release}"
shift || true
case "$flavour" in
  release) dir=build; extra=() ;;
  asan) dir=build-asan; extra=(-DSANITIZE=address) ;;
  tsan) dir=build-tsan; extra=(-DSANITIZE=thread) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths relative to the checkout, so every clone shares the cache.
  export CCACHE_BASEDIR="$PWD"
fi

# Line tables only (-g1): enough for backtraces and profiles, and about a
# quarter less compile time than full debug information.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNB_WARNINGS_AS_ERRORS=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "${launcher[@]}" "${extra[@]}" >&2
ninja -C "$dir" -j"$(nproc)" "$@" >&2
echo "$dir"
