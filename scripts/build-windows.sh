#!/usr/bin/env bash
# Cross-builds the Windows programs and tests into build-windows/ with MinGW-w64 (static, so no
# MinGW DLLs are needed). Usage: scripts/build-windows.sh [targets...] (default: everything).
# The programs land at build-windows/bin/ravlen_engine.exe and ravlen_launcher.exe (the app icon
# and an asInvoker manifest built in); a build of everything also makes the one zip to hand out,
# build-windows/ravlen-windows.zip: a folder "Ravlen Recovery" with both programs and app/frontend.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh build libs windows
dir=build-windows
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DRAVLEN_BUILD_BENCH=OFF
fi
jobs="${RAVLEN_JOBS:-$(nproc)}"
if [ $# -gt 0 ]; then
  cmake --build "$dir" -j "$jobs" --target "$@"
else
  cmake --build "$dir" -j "$jobs"
  stage="$dir/zip/Ravlen Recovery"
  rm -rf "$dir/zip" "$dir/ravlen-windows.zip"
  mkdir -p "$stage/app"
  cp "$dir/bin/ravlen_launcher.exe" "$dir/bin/ravlen_engine.exe" "$stage/"
  [ -f "$dir/bin/ravlen.exe" ] && cp "$dir/bin/ravlen.exe" "$stage/"
  cp -r app/frontend "$stage/app/frontend"
  (cd "$dir/zip" && python3 -m zipfile -c ../ravlen-windows.zip "Ravlen Recovery")
  echo "build-windows: $dir/ravlen-windows.zip"
fi
