#!/usr/bin/env bash
# Quick metadata scan of a FAT32 image with about 20,000 files in 300 folders: the FAT parser
# (walk and previews) against `fls -r` on the same image, as a ratio measured in one run.
# The image is made once by tests/fixtures/make_fat_images.sh and kept in build/bench/.
# Usage: bench/fat_scan.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh build libs fixtures
./scripts/build.sh bench ravlen_fat_scan_bench
img=build/bench/fat_scan.img
if [ ! -f "$img" ]; then
  mkdir -p build/bench
  tests/fixtures/make_fat_images.sh --bench "$img" 20000 300
fi
build/bin/ravlen_fat_scan_bench "$img" "${1:-5}"
