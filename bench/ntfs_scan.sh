#!/usr/bin/env bash
# NTFS metadata scan against `fls -r` on an image of FILES files (default 20,000). Makes the
# image once (build/bench/ntfs_scan.img, or ntfs_scan_FILES.img for another count; needs root, a
# loop device and /dev/fuse), builds the benchmark and runs it.
# Usage: bench/ntfs_scan.sh [pairs] [files]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh build libs fixtures
files="${2:-20000}"
img=build/bench/ntfs_scan.img
[ "$files" = 20000 ] || img="build/bench/ntfs_scan_$files.img"
if [ ! -s "$img" ]; then
  mkdir -p "$(dirname "$img")"
  bench/make_ntfs_bench_image.sh "$img.tmp" "$files"
  mv "$img.tmp" "$img"
fi
./scripts/build.sh bench ravlen_ntfs_scan_bench >/dev/null
build/bin/ravlen_ntfs_scan_bench "$img" "${1:-9}"
