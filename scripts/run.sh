#!/usr/bin/env bash
# Builds the program and starts it: the window where there is a display, otherwise the engine
# alone with the page's link printed (open it in a browser; it carries the engine's access token).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh build libs window
./scripts/build.sh release ravlen_launcher ravlen_engine
exec ./build/bin/ravlen_launcher "$@"
