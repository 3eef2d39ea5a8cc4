#!/usr/bin/env bash
# Makes the NTFS benchmark image: mkntfs on a loop device, then FILES files (default 20,000) in
# folders of 100 written through ntfs-3g (every tenth one non-resident), of which the first ten
# folders are deleted again. Usage: bench/make_ntfs_bench_image.sh <image> [files]. Needs root,
# a loop device and /dev/fuse; every mount and loop device is released on every way out.
set -euo pipefail
img="${1:?usage: make_ntfs_bench_image.sh <image> [files]}"
folders=$(( (${2:-20000} + 99) / 100 ))
mnt="$(mktemp -d /tmp/ravlen-bench-mnt.XXXXXX)"
loop=""
cleanup() {
  if mountpoint -q "$mnt"; then
    for _ in $(seq 50); do umount "$mnt" 2>/dev/null && break; sleep 0.1; done
    mountpoint -q "$mnt" && umount -l "$mnt"
  fi
  [ -n "$loop" ] && losetup -d "$loop"
  rmdir "$mnt"
}
trap cleanup EXIT

rm -f "$img"
# Room for the MFT (a kilobyte per file) and the non-resident files, sparse until written.
truncate -s $(( 256 + folders * 3 ))M "$img"
mkntfs -q -F -Q -c 4096 -L RAVLENBENCH "$img" 2>/dev/null
loop="$(losetup -f --show "$img")"
ntfs-3g "$loop" "$mnt"
big="$(seq -f 'bench line %09g' 1 600)"
for d in $(seq -w 1 "$folders"); do
  mkdir "$mnt/folder_$d"
  for f in $(seq -w 1 100); do
    if [ "${f: -1}" = 0 ]; then
      printf '%s\n' "$big" >"$mnt/folder_$d/file_$f.bin"
    else
      printf 'file %s in folder %s\n' "$f" "$d" >"$mnt/folder_$d/file_$f.txt"
    fi
  done
done
for d in $(seq -w 1 "$folders" | head -10); do rm -r "$mnt/folder_$d"; done
sync
for _ in $(seq 50); do umount "$mnt" 2>/dev/null && break; sleep 0.1; done
losetup -d "$loop"
loop=""
