#!/usr/bin/env bash
# Builds the programs and runs the client's main job against the bundled
# local services.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${ORB_BUILD_DIR:-build/release}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j "$(nproc)"
if [ -n "${DISPLAY:-}" ]; then exec "$BUILD_DIR/apps/orbelund/orbelund"; else exec xvfb-run -a -s "-screen 0 1280x800x24" "$BUILD_DIR/apps/orbelund/orbelund"; fi
