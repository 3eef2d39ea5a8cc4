#!/usr/bin/env bash
# Builds everything and runs every test: the unit and integration tests, the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, then every suite in scripts/suites/ (tests that
# drive real tools: images made by mkfs, loop devices, the browser, the window, Wine).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

echo "== release build"
./scripts/build.sh release
echo "== tests"
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 900)

echo "== sanitizer build"
./scripts/build.sh asan
echo "== tests under ASan + UBSan"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$(nproc)" --timeout 1800 -LE no_asan)

for suite in scripts/suites/*.sh; do
  [ -e "$suite" ] || continue
  echo "== suite $(basename "$suite")"
  bash "$suite"
done

echo "== all tests passed"
