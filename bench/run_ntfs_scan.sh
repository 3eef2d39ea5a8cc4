#!/usr/bin/env bash
# NTFS metadata scan against `fls -r` on an image of about 20,000 files. Makes the image once
# (build/bench-data/ntfs_bench.img; needs root, a loop device and /dev/fuse), builds the
# benchmark and runs it. Usage: bench/run_ntfs_scan.sh [pairs]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh build libs fixtures
img=build/bench-data/ntfs_bench.img
if [ ! -s "$img" ]; then
  mkdir -p "$(dirname "$img")"
  bench/make_ntfs_bench_image.sh "$img.tmp"
  mv "$img.tmp" "$img"
fi
./scripts/build.sh release bench_ntfs_scan >/dev/null
build/bin/bench_ntfs_scan "$img" "${1:-9}"
