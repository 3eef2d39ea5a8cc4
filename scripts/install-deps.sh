#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the program need.
# Idempotent: packages already present are skipped; `apt-get update` runs once, and only when
# something is missing. Pass group names to install only those groups (default: all).
set -euo pipefail

declare -A PKG_GROUPS=(
  [build]="build-essential cmake ninja-build pkg-config git ca-certificates"
  [libs]="nlohmann-json3-dev libboost-dev libssl-dev libpugixml-dev libsystemd-dev libgtest-dev libgmock-dev libbenchmark-dev"
  [window]="libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth imagemagick x11-utils xdotool python3 python3-gi python3-gi-cairo gir1.2-webkit2-4.1"
  [fixtures]="dosfstools mtools fdisk sleuthkit exfatprogs exfat-fuse ntfs-3g fuse3 libfuse3-dev util-linux e2fsprogs attr psmisc"
  [fuzz]="clang-14 libclang-rt-14-dev"
  [bench]="f3 bc jq wrk curl testdisk foremost scalpel time python3"
  [card]="imagemagick libimage-exiftool-perl libjpeg-turbo-progs ffmpeg lame flac vorbis-tools qpdf p7zip-full zip sqlite3 python3"
  [browser]="chromium fonts-noto-color-emoji nodejs"
  [browser-npm]="npm"
  [windows]="g++-mingw-w64-x86-64-posix wine64 curl iproute2 zip"
  [package]="dpkg-dev binutils help2man desktop-file-utils udisks2 polkitd dbus udev mtools dosfstools util-linux"
)
# bench and card (the tools that make the camera-card image) are left out of the default: only
# the benchmarks install them; windows (the MinGW-w64 cross
# compiler and Wine, about 175 MB) only the Windows build. package: what builds the .deb and
# what its suite starts (the system bus, polkit, udev and udisks2 of the raw-disk test).
ORDER="build libs window fixtures fuzz browser package"

groups=("$@")
[ ${#groups[@]} -eq 0 ] && read -r -a groups <<<"$ORDER"

wanted=()
for g in "${groups[@]}"; do
  [ -n "${PKG_GROUPS[$g]:-}" ] || { echo "install-deps: unknown group '$g'" >&2; exit 2; }
  read -r -a pk <<<"${PKG_GROUPS[$g]}"
  wanted+=("${pk[@]}")
done

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
