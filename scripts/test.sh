#!/usr/bin/env bash
# Builds everything and runs all tests (labels: unit, interop, e2e, slow),
# then builds the fuzz targets (build/fuzz, clang 16) and runs them (labels
# fuzz, slow): each replays its seed corpus and explores for
# ORB_FUZZ_SECONDS (default 30). Extra arguments go to the main ctest run,
# e.g. `scripts/test.sh -L unit`; ORB_FUZZ=0 skips the fuzz step.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${ORB_BUILD_DIR:-build/release}"
JOBS="${ORB_JOBS:-$(nproc)}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORB_BUILD_DESKTOP=ON -DORB_BUILD_TESTS=ON -DORB_BUILD_BENCH=ON
cmake --build "$BUILD_DIR" -j "$JOBS"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$JOBS" --timeout 600 "$@"
cd - >/dev/null

if [ "${ORB_FUZZ:-1}" != "0" ]; then
  FUZZ_DIR="${ORB_FUZZ_BUILD_DIR:-build/fuzz}"
  cmake --preset fuzz -B "$FUZZ_DIR" -DORB_FUZZ_SECONDS="${ORB_FUZZ_SECONDS:-30}"
  cmake --build "$FUZZ_DIR" -j "$JOBS" --target fuzz_all
  ctest --test-dir "$FUZZ_DIR" --output-on-failure -j "$JOBS" -L fuzz
fi
