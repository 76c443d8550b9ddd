#!/usr/bin/env bash
# Runs the desktop runtime's session tests under AddressSanitizer, with
# LeakSanitizer and UndefinedBehaviorSanitizer: a whole login session
# against the built configuration service and tunnel servers (themselves
# built with the sanitizers), stopped, logged out of and quit while
# connected. A coroutine frame of a task still suspended when the process
# exits is a leak, so a session that leaves a task behind fails here.
#
# Builds in build/asan (the `asan` preset, without the GTK program) and runs
# the tests with scripts/asan.supp, which holds only leaks checked to be
# outside our code (each entry says why). Any other report fails the run.
#
# Not part of scripts/test.sh: it is a second, instrumented build of every
# module the runtime links (see docs/architecture.md for its cost).
# Extra arguments go to ctest, e.g. `scripts/asan.sh -R unit`.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${ORB_ASAN_BUILD_DIR:-build/asan}"
JOBS="${ORB_JOBS:-$(nproc)}"
TESTS=(runtime_unit_test runtime_session_e2e_test)
cmake --preset asan -B "$BUILD_DIR" -DORB_BUILD_TESTS=ON -DORB_BUILD_BENCH=OFF -DORB_BUILD_DESKTOP=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TESTS[@]}" orbelund-configd orbelund-serverd
regex="^($(IFS='|'; echo "${TESTS[*]}"))\$"
ASAN_OPTIONS="detect_leaks=1 abort_on_error=0 halt_on_error=1 detect_stack_use_after_return=0 ${ASAN_OPTIONS:-}" \
LSAN_OPTIONS="suppressions=$PWD/scripts/asan.supp print_suppressions=0 ${LSAN_OPTIONS:-}" \
UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}" \
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 1800 -R "$regex" "$@"
