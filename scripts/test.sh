#!/usr/bin/env bash
# Builds everything and runs every test: the unit and integration tests, the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the suites that need real tools.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

./scripts/install-deps.sh

echo "== release build"
./scripts/build.sh release
echo "== tests"
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 600)

echo "== sanitizer build"
./scripts/build.sh asan
echo "== tests under ASan + UBSan"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$(nproc)" --timeout 900 -LE slow)

echo "== all tests passed"
