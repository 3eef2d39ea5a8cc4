#!/usr/bin/env bash
# Configures and builds one build tree. Usage: scripts/build.sh [release|bench|asan] [targets...]
# "bench" is the release tree with the benchmark programs (bench/*.sh); "release" leaves them out.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"; shift || true
case "$kind" in
  release) dir=build; bench=OFF; flags=() ;;
  bench)   dir=build; bench=ON; flags=() ;;
  asan)    dir=build-asan; bench=OFF; flags=(-DRAVLEN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "build.sh: unknown kind $kind" >&2; exit 2 ;;
esac
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" -DRAVLEN_BUILD_BENCH=$bench
elif ! grep -qx "RAVLEN_BUILD_BENCH:BOOL=$bench" "$dir/CMakeCache.txt"; then
  cmake -S . -B "$dir" -DRAVLEN_BUILD_BENCH=$bench >/dev/null
fi
jobs="${RAVLEN_JOBS:-$(nproc)}"
if [ $# -gt 0 ]; then
  cmake --build "$dir" -j "$jobs" --target "$@"
else
  cmake --build "$dir" -j "$jobs"
fi
