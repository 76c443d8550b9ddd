#!/usr/bin/env bash
# Runs the threading-heavy unit tests under ThreadSanitizer: core (waiter,
# channel, contexts, tasks, streams), log, and the message and layer tests.
# Builds them in build/tsan (the `tsan` preset) and runs them with
# scripts/tsan.supp, which holds only reports checked to be false (each entry
# says why). Any other report fails the run (halt_on_error).
#
# Not part of scripts/test.sh: it is a second, instrumented build of core,
# msg and layer (about 30 translation units, several minutes cold on two
# cores; the tests themselves run in well under a minute).
# Extra arguments go to ctest, e.g. `scripts/tsan.sh -R core_test`.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${ORB_TSAN_BUILD_DIR:-build/tsan}"
JOBS="${ORB_JOBS:-$(nproc)}"
TESTS=(core_test log_test msg_test layer_test)
cmake --preset tsan -B "$BUILD_DIR" -DORB_BUILD_TESTS=ON -DORB_BUILD_BENCH=OFF -DORB_BUILD_DESKTOP=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TESTS[@]}"
regex="^($(IFS='|'; echo "${TESTS[*]}"))\$"
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 900 -R "$regex" "$@"
