#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them.
# Usage: scripts/fuzz.sh <name> [seconds]      (default 600 s; runs build-fuzz/bin/fuzz_<name>)
#        scripts/fuzz.sh --list
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh build libs fuzz
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DRAVLEN_FUZZ=ON \
    -DRAVLEN_BUILD_TESTS=OFF -DRAVLEN_BUILD_BENCH=OFF -DRAVLEN_BUILD_APPS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build-fuzz -j "${RAVLEN_JOBS:-$(nproc)}"
if [ "${1:-}" = "--list" ]; then ls build-fuzz/bin | sed -n 's/^fuzz_//p'; exit 0; fi
name="${1:?usage: scripts/fuzz.sh <name> [seconds]}"
secs="${2:-600}"
work="build-fuzz/corpus/$name"
mkdir -p "$work"
seeds=()
[ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
extra=()
# The server's connection threads still hold their buffers when libFuzzer looks for leaks between
# inputs, which LeakSanitizer then reports now and then; its time-out covers a request that hangs.
[ "$name" = http_request ] && extra=(-detect_leaks=0 -timeout=30)
exec "build-fuzz/bin/fuzz_$name" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 "${extra[@]}" \
  -artifact_prefix="build-fuzz/crash-$name-" "$work" "${seeds[@]}"
