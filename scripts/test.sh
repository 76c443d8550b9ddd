#!/usr/bin/env bash
# Builds everything and runs all tests (labels: unit, interop, e2e, slow).
# Extra arguments go to ctest, e.g. `scripts/test.sh -L unit`.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${ORB_BUILD_DIR:-build/release}"
JOBS="${ORB_JOBS:-$(nproc)}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORB_BUILD_DESKTOP=ON -DORB_BUILD_TESTS=ON -DORB_BUILD_BENCH=ON
cmake --build "$BUILD_DIR" -j "$JOBS"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$JOBS" --timeout 600 "$@"
