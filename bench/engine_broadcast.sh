#!/usr/bin/env bash
# Scan-stream broadcast to 1, 10 and 50 clients (see broadcast_bench.cpp): events delivered per second, the job side's broadcast rate, the engine's memory..
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh build libs >/dev/null
./scripts/build.sh bench ravlen_broadcast_bench >/dev/null
events="${RAVLEN_BENCH_EVENTS:-20000}"
for clients in 1 10 50; do
  build/bin/ravlen_broadcast_bench "$clients" "$events"
done
