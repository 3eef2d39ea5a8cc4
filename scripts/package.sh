#!/usr/bin/env bash
# Builds the Debian package of the release build: build/package/ravlen_<version>_<arch>.deb.
# Usage: scripts/package.sh [--no-build]   (--no-build: package build/bin as it is)
#
# Layout: the programs in /usr/lib/ravlen (the launcher finds the page at <program dir>/app, a
# link to /usr/share/ravlen/app), links to them in /usr/bin, the menu entry, the icon in the
# hicolor theme (SVG and PNG sizes), the polkit action of the helper mode, and the man page of the
# `ravlen` command line when that program is built. Dependencies come from the programs' own
# library needs (dpkg-shlibdeps); udisks2 and pkexec, which let a user read a disk without
# running the program as root, are recommended.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$(pwd)

# Build output goes to standard error: standard output is the package's path alone.
if [ "${1:-}" != "--no-build" ]; then
  ./scripts/build.sh release ravlen_engine ravlen_launcher >&2
  # The command line program, where the source tree has it.
  if cmake --build build --target help 2>/dev/null | grep -q '^ravlen:'; then
    ./scripts/build.sh release ravlen >&2
  fi
fi

arch=$(dpkg --print-architecture)
count=$(git rev-list --count HEAD 2>/dev/null || echo 0)
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
version="0.1.0+git${count}.${commit}"
out=build/package
stage="$out/ravlen_${version}_${arch}"
rm -rf "$out"
mkdir -p "$stage/DEBIAN"

# Programs (stripped: the build's debug information stays in build/).
programs=(ravlen_launcher ravlen_engine)
[ -x build/bin/ravlen ] && programs+=(ravlen)
install -d "$stage/usr/lib/ravlen" "$stage/usr/bin"
for p in "${programs[@]}"; do
  install -m 755 "build/bin/$p" "$stage/usr/lib/ravlen/$p"
  strip --strip-unneeded "$stage/usr/lib/ravlen/$p"
  ln -s "../lib/ravlen/$p" "$stage/usr/bin/$p"
done

# The page, and the link by which the programs find it.
install -d "$stage/usr/share/ravlen/app"
cp -r app/frontend "$stage/usr/share/ravlen/app/frontend"
find "$stage/usr/share/ravlen" -type d -exec chmod 755 {} + -o -type f -exec chmod 644 {} +
ln -s ../../share/ravlen/app "$stage/usr/lib/ravlen/app"

# Menu entry, icons, polkit action.
install -D -m 644 packaging/linux/ravlen.desktop "$stage/usr/share/applications/ravlen.desktop"
install -D -m 644 app/frontend/icons/ravlen.svg "$stage/usr/share/icons/hicolor/scalable/apps/ravlen.svg"
for size in 16 32 48 64 128 256; do
  install -D -m 644 "app/frontend/icons/ravlen-$size.png" "$stage/usr/share/icons/hicolor/${size}x${size}/apps/ravlen.png"
done
install -D -m 644 packaging/linux/org.ravlen.recovery.policy \
  "$stage/usr/share/polkit-1/actions/org.ravlen.recovery.policy"

# Man page of the command line program, made from its own help texts: the program's --help,
# then each subcommand's (listed under "Subcommands:"), so the page never drifts from the program.
if [ -x build/bin/ravlen ]; then
  command -v help2man >/dev/null || { echo "package.sh: help2man missing (scripts/install-deps.sh package)" >&2; exit 1; }
  man_dir=$(mktemp -d)
  subcommands=$(build/bin/ravlen --help | awk 'tolower($0) ~ /^subcommands:/ {f=1; next} f && /^  [a-z]/ {print $1} f && /^[^ ]/ {f=0}')
  {
    echo "[COMMANDS]"
    for sub in $subcommands; do
      printf '.SS %s\n.nf\n' "$sub"
      build/bin/ravlen "$sub" --help | sed -e 's/\\/\\e/g' -e "s/^[.']/\\\\\&&/"
      printf '.fi\n'
    done
  } >"$man_dir/commands.h2m"
  help2man --no-info --no-discard-stderr --version-string="$version" --section=1 \
    --name="find lost files and test drives from the command line" --include="$man_dir/commands.h2m" \
    build/bin/ravlen >"$man_dir/ravlen.1"
  install -d "$stage/usr/share/man/man1"
  gzip -9n <"$man_dir/ravlen.1" >"$stage/usr/share/man/man1/ravlen.1.gz"
  chmod 644 "$stage/usr/share/man/man1/ravlen.1.gz"
  rm -rf "$man_dir"
fi

install -D -m 644 /dev/stdin "$stage/usr/share/doc/ravlen/README" <<'EOF'
Ravlen Recovery & Test Pro: finds lost files on cards, sticks, disks and images, and tests
drives for fake capacity and bad sectors. Start it from the menu, or run ravlen_launcher.
A disk that your user may not read is opened through udisks2 after the system asks for your
password; without udisks2, the deep scan's reader runs through pkexec.
EOF

# Library dependencies of the programs, as Debian's own packages declare them.
shlib_dir=$(mktemp -d)
trap 'rm -rf "$shlib_dir"' EXIT
mkdir -p "$shlib_dir/debian"
printf 'Source: ravlen\n\nPackage: ravlen\nArchitecture: any\n' >"$shlib_dir/debian/control"
depends=$(cd "$shlib_dir" && dpkg-shlibdeps -O $(for p in "${programs[@]}"; do echo "-e$root_dir/$stage/usr/lib/ravlen/$p"; done) \
  2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

install -m 755 packaging/linux/postrm "$stage/DEBIAN/postrm"
size_kb=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat >"$stage/DEBIAN/control" <<EOF
Package: ravlen
Version: $version
Architecture: $arch
Maintainer: Ravlen developers <ravlen@localhost>
Installed-Size: $size_kb
Depends: $depends
Recommends: udisks2, pkexec
Section: utils
Priority: optional
Description: file recovery and fake-drive test for the desktop
 Ravlen Recovery & Test Pro finds lost files in folders, disk images and raw
 devices (FAT, exFAT and NTFS metadata, deleted entries, and signature carving
 of the sectors), previews them and writes the chosen ones to a safe place.
 It also tests USB sticks and cards for fake capacity and bad sectors.
 .
 The window is unprivileged: a disk the user may not read is opened through
 udisks2 after the system asks for the password.
EOF

dpkg-deb --build --root-owner-group "$stage" "$out/ravlen_${version}_${arch}.deb" >/dev/null
echo "$out/ravlen_${version}_${arch}.deb"
