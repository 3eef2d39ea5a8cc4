#!/usr/bin/env bash
# Whole disks: new FAT32, exFAT and NTFS images made with the real tools are placed in partition
# tables that sfdisk writes (MBR with two primaries, an extended partition with two logical ones,
# GPT, GPT with its primary header damaged, an entry past the disk's end, a zeroed table for the
# deep scan), and the scan is checked against mmls, fls -o and icat -o. Then, on a loop device,
# the Linux device list and the deep scan of a FUSE-mounted exFAT folder. Needs root, loop
# devices and /dev/fuse; skips without them.
set -euo pipefail
cd "$(dirname "$0")/../.."
./scripts/install-deps.sh fixtures
if [ "$(id -u)" -ne 0 ] || [ ! -e /dev/fuse ] || ! losetup -f >/dev/null 2>&1; then
  echo "skipped: needs root, a free loop device and /dev/fuse"
  exit 0
fi
dir="$(mktemp -d /tmp/ravlen-partitioned.XXXXXX)"
trap 'rm -rf "$dir"' EXIT
tests/fixtures/make_fat_images.sh "$dir" >/dev/null
tests/fixtures/make_exfat_ntfs_images.sh "$dir" 2>&1 | grep -v -e 'not a block device' -e 'forced anyway' \
  -e 'was not specified' -e 'Windows will not' -e 'Windows needs' || true
for image in fat32 exfat ntfs; do
  [ -s "$dir/$image.img.gz" ] || { echo "image making failed: $image" >&2; exit 1; }
done
RAVLEN_FS_FIXTURES="$dir" build/tests/partitioned_disk_test --gtest_brief=1
build/tests/device_scanner_test --gtest_filter='BlockDevices.*' --gtest_brief=1
flock /tmp/ravlen-port-8080.lock build/tests/jobs_test --gtest_filter='DeviceScan.DeepScanOfAMountedFolder*' --gtest_brief=1
