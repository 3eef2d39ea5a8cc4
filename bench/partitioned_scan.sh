#!/usr/bin/env bash
# Whole-disk scans of a disk image with three partitions (an MBR written by sfdisk): FAT32 with
# about 20,000 files in 300 folders (tests/fixtures/make_fat_images.sh --bench), and the
# committed exFAT and NTFS fixture images. The quick scan against `mmls` + `fls -r -o` for each
# partition, and the deep scan's pass against the carver alone over the same bytes, in one run.
# The disk is made once and kept in build/bench/.
# Usage: bench/partitioned_scan.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh build libs fixtures
./scripts/build.sh bench ravlen_partitioned_scan_bench >/dev/null
disk=build/bench/partitioned_scan.img
if [ ! -s "$disk" ]; then
  mkdir -p build/bench
  work="$(mktemp -d /tmp/ravlen-partitioned-bench.XXXXXX)"
  trap 'rm -rf "$work"' EXIT
  fat="build/bench/fat_scan.img"
  [ -f "$fat" ] || tests/fixtures/make_fat_images.sh --bench "$fat" 20000 300
  gzip -dc tests/fixtures/exfat.img.gz >"$work/exfat.img"
  gzip -dc tests/fixtures/ntfs.img.gz >"$work/ntfs.img"
  fat_mib=$(( $(stat -c %s "$fat") / 1048576 ))
  truncate -s $(( fat_mib + 16 + 16 + 4 ))M "$disk.tmp"
  printf 'label: dos\n,%dMiB,c\n,16MiB,7\n,16MiB,7\n' "$fat_mib" | sfdisk -q "$disk.tmp"
  # Each image goes where sfdisk put its partition.
  i=0
  for image in "$fat" "$work/exfat.img" "$work/ntfs.img"; do
    i=$((i + 1))
    start=$(sfdisk -d "$disk.tmp" | sed -n 's/.*start= *\([0-9]*\).*/\1/p' | sed -n "${i}p")
    dd if="$image" of="$disk.tmp" bs=512 seek="$start" conv=notrunc status=none
  done
  mv "$disk.tmp" "$disk"
fi
build/bin/ravlen_partitioned_scan_bench "$disk" "${1:-3}"
