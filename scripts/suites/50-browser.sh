#!/usr/bin/env bash
# The page in headless Chromium against the real engine on 127.0.0.1:8080 (Playwright drives
# Debian's Chromium; no browser is downloaded), and in WebKitGTK, the window's web view, under
# Xvfb (tests/browser/webkit). Screenshots of the main states go to artifacts/browser/.
set -euo pipefail
cd "$(dirname "$0")/../.."

./scripts/install-deps.sh browser
command -v npm >/dev/null || ./scripts/install-deps.sh browser-npm

[ -x build/bin/ravlen_engine ] && [ -x build/bin/ravlen_fake_drive ] || ./scripts/build.sh release ravlen_engine ravlen_fake_drive

export RAVLEN_ARTIFACTS="$PWD/artifacts/browser"
rm -rf "$RAVLEN_ARTIFACTS"
mkdir -p "$RAVLEN_ARTIFACTS"

# The tests stop the engine they start; this catches an engine left by a crashed test process.
export RAVLEN_ENGINE_PIDFILE
RAVLEN_ENGINE_PIDFILE="$(mktemp)"
stop_engine() {
  local pid
  pid="$(cat "$RAVLEN_ENGINE_PIDFILE" 2>/dev/null || true)"
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
  rm -f "$RAVLEN_ENGINE_PIDFILE"
}
trap stop_engine EXIT

cd tests/browser
npm ci --no-audit --no-fund --loglevel=error
node --test --test-concurrency=1 e2e/
