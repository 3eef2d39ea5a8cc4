#!/usr/bin/env bash
# Page figures with 100,000 records in headless Chromium against the real engine; see
# bench/page/page_bench.mjs for what is measured and how. Prints the figures as JSON and writes
# them to artifacts/bench/page.json.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh browser
[ -x build/bin/ravlen_engine ] || ./scripts/build.sh release ravlen_engine
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
node bench/page/page_bench.mjs "$@"
