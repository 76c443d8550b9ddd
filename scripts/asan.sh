#!/usr/bin/env bash
# The desktop runtime's session tests under the sanitizers: a whole login
# session against the built configuration service and tunnel servers,
# stopped, logged out of and quit while connected, then everything else the
# session tests do. A coroutine frame of a task still suspended when the
# process ends is a leak, so a session that leaves a task behind fails here.
#
#   scripts/asan.sh [--leaks] [ctest or gtest arguments]
#
# Default: AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer,
# an instrumented build of every module the runtime links, the tunnel
# server and the configuration service in build/asan (the `asan` preset,
# without the GTK program), run by ctest. Extra arguments go to ctest.
#
# --leaks: LeakSanitizer alone, with no build of its own: the tests of
# build/release (built here if missing) run with LeakSanitizer's runtime
# preloaded, which finds the same leaked frames (not the memory errors) in
# minutes rather than hours. Extra arguments go to the test program, e.g.
# --gtest_filter='*StopLogoutAndQuit*'.
#
# Both use scripts/asan.supp, which holds only leaks checked to be outside
# our code (each entry says why); any other report fails the run.
#
# Not part of scripts/test.sh: the instrumented build is a second build of
# about 140 translation units (see docs/architecture.md for its cost).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS="${ORB_JOBS:-$(nproc)}"
TESTS=(runtime_unit_test runtime_session_e2e_test)
SUPP="$PWD/scripts/asan.supp"

if [ "${1:-}" = "--leaks" ]; then
  shift
  BUILD_DIR="${ORB_BUILD_DIR:-build/release}"
  [ -f "$BUILD_DIR/build.ninja" ] ||
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORB_BUILD_TESTS=ON >/dev/null
  cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TESTS[@]}" orbelund-configd orbelund-serverd
  lsan=$(gcc -print-file-name=liblsan.so)
  [ -f "$lsan" ] || { echo "asan.sh: LeakSanitizer's runtime (liblsan.so) is not installed" >&2; exit 1; }
  status=0
  for t in "${TESTS[@]}"; do
    echo "== $t"
    # The children (configd, serverd) inherit the preload; they are killed
    # at the end of each test, so only the test program reports.
    ORB_SERVERD="$PWD/$BUILD_DIR/apps/orbelund-serverd/orbelund-serverd" \
    ORB_CONFIGD="$PWD/$BUILD_DIR/apps/orbelund-configd/orbelund-configd" \
    ORB_SOURCE_DIR="$PWD" ORB_BINARY_DIR="$PWD/$BUILD_DIR" \
    LSAN_OPTIONS="suppressions=$SUPP print_suppressions=0 exitcode=23 ${LSAN_OPTIONS:-}" \
    LD_PRELOAD="$lsan" \
      "$BUILD_DIR/tests/runtime/$t" "$@" || status=$?
  done
  exit "$status"
fi

BUILD_DIR="${ORB_ASAN_BUILD_DIR:-build/asan}"
cmake --preset asan -B "$BUILD_DIR" -DORB_BUILD_TESTS=ON -DORB_BUILD_BENCH=OFF -DORB_BUILD_DESKTOP=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TESTS[@]}" orbelund-configd orbelund-serverd
regex="^($(IFS='|'; echo "${TESTS[*]}"))\$"
ASAN_OPTIONS="detect_leaks=1 halt_on_error=1 ${ASAN_OPTIONS:-}" \
LSAN_OPTIONS="suppressions=$SUPP print_suppressions=0 ${LSAN_OPTIONS:-}" \
UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}" \
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 1800 -R "$regex" "$@"
