#!/usr/bin/env bash
# Recovery of a 1 GiB file against `icat`. Makes build/bench/recovery.img once (a FAT32 image made
# by mkfs.fat and mtools holding big.bin, 1 GiB of random bytes; no root needed), builds the
# benchmark and runs it, both tools writing to /dev/shm where there is one (so the figures
# measure the tools, not the disk), else to build/bench. Usage: bench/recovery.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh build libs fixtures
img=build/bench/recovery.img
if [ ! -s "$img" ]; then
  mkdir -p "$(dirname "$img")"
  rm -f "$img.tmp"
  truncate -s 1200M "$img.tmp"
  mkfs.fat -F 32 -s 32 -n RAVLENREC "$img.tmp" >/dev/null
  head -c 1G /dev/urandom >build/bench/big.bin
  MTOOLS_SKIP_CHECK=1 mcopy -i "$img.tmp" build/bench/big.bin ::/big.bin
  rm build/bench/big.bin
  mv "$img.tmp" "$img"
fi
./scripts/build.sh bench ravlen_recovery_bench >/dev/null
address="$(fls -p "$img" | awk -F'\t' '$2 == "big.bin" { split($1, f, " "); sub(":", "", f[2]); print f[2] }')"
out="$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo build/bench )/ravlen-recovery.XXXXXX")"
trap 'rm -rf "$out"' EXIT
build/bin/ravlen_recovery_bench "$img" "$address" "$out" "${1:-5}"
