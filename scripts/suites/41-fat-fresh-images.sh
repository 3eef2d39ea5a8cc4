#!/usr/bin/env bash
# Makes new FAT12, FAT16 and FAT32 images with mkfs.fat and mtools, and one with files past
# 8,192 clusters, and runs the FAT parser's Sleuth Kit checks on them, so the checks do not rest
# on the committed images alone.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir="$(mktemp -d /tmp/ravlen-fresh-fat.XXXXXX)"
trap 'rm -rf "$dir"' EXIT
tests/fixtures/make_fat_images.sh --with-large "$dir" >/dev/null
RAVLEN_FS_FIXTURES="$dir" build/tests/fat_parser_test --gtest_filter='*FatImage.*' --gtest_brief=1
