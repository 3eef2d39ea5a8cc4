#!/usr/bin/env bash
# Makes new exFAT and NTFS images with the real tools (mkfs.exfat + exfat-fuse, mkntfs + ntfs-3g
# on loop devices), with them the two that the repository does not keep (exFAT files past 8,192
# clusters; an NTFS MFT in many pieces with more than 20,000 records), and runs the parsers'
# Sleuth Kit checks on them, so the checks do not rest on the committed images alone. Needs root, loop devices and /dev/fuse; skips without them.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "$(id -u)" -ne 0 ] || [ ! -e /dev/fuse ] || ! losetup -f >/dev/null 2>&1; then
  echo "skipped: needs root, a free loop device and /dev/fuse"
  exit 0
fi
dir="$(mktemp -d /tmp/ravlen-fresh-images.XXXXXX)"
trap 'rm -rf "$dir"' EXIT
tests/fixtures/make_exfat_ntfs_images.sh --with-large "$dir" 2>&1 | grep -v -e 'not a block device' -e 'forced anyway' \
  -e 'was not specified' -e 'Windows will not' -e 'Windows needs' || true
for image in exfat exfat_large ntfs ntfs4k ntfs_mft; do
  [ -s "$dir/$image.img.gz" ] || { echo "image making failed: $image" >&2; exit 1; }
done
RAVLEN_FS_FIXTURES="$dir" build/tests/exfat_parser_test --gtest_filter='*ExfatImage.*' --gtest_brief=1
RAVLEN_FS_FIXTURES="$dir" build/tests/ntfs_parser_test --gtest_filter='Image*/Ntfs*' --gtest_brief=1
RAVLEN_FS_FIXTURES="$dir" build/tests/scan_pipeline_test --gtest_filter='ScanRawDevice.Ntfs*' --gtest_brief=1
