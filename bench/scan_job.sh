#!/usr/bin/env bash
# The scan job through the engine's HTTP API: a deep scan of the carving benchmark's 512 MiB image
# (start until "scan_complete" on the event stream) against the raw scan pipeline alone on the same
# image, then GET /api/results over RECORDS found files. The image is made once, as
# bench/carve/run.sh makes it, and read once before timing so that it sits in the page cache.
# Usage: bench/scan_job.sh [ROUNDS] [RECORDS]      (defaults 3 and 100000)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh build libs
./scripts/build.sh bench ravlen_scan_job_bench >/dev/null

IMG=build/bench/carve.img
MANIFEST=build/bench/carve.manifest
mkdir -p build/bench
if [ ! -f "$IMG" ] || [ ! -f "$MANIFEST" ]; then
  python3 bench/carve/make_image.py --out "$IMG" --manifest "$MANIFEST"
fi
cat "$IMG" >/dev/null
build/bin/ravlen_scan_job_bench deep-scan "$(realpath "$IMG")" "${1:-3}"
build/bin/ravlen_scan_job_bench results "${2:-100000}"
