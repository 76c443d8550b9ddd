#!/usr/bin/env bash
# Coroutine lifetime checks.
#
# 1. clang-tidy-16's cppcoreguidelines-avoid-reference-coroutine-parameters
#    over the files of src/ and apps/ that define coroutines (found by grep,
#    so the run stays short): a reference parameter of a coroutine dangles as
#    soon as the caller's temporary dies at the first suspension. A
#    deliberate exception carries `// NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)`
#    and a comment saying why the referent outlives the call.
# 2. scripts/lint_lambda_coroutines.py over src/, apps/, tests/ and bench/: a
#    capturing lambda coroutine handed straight to spawn/co_spawn is a
#    temporary, and the coroutine keeps reading its captures after the lambda
#    object is gone.
# 3. scripts/lint_await_temporaries.py over the same folders: a braced
#    aggregate temporary holding a std::string, passed straight into an
#    awaited call, is destroyed twice by g++ 12's coroutine code; name it
#    first and move it in. In src/ and apps/ also a member read straight off
#    an awaited result, and a `c ? f() : g()` whose branches make
#    temporaries inside an awaited expression: choose into a local first.
#
# Needs a compile database: configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
# (the top-level CMakeLists.txt turns it on). Usage: scripts/lint.sh [build-dir]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${1:-${ORB_BUILD_DIR:-build/release}}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
JOBS="${ORB_JOBS:-$(nproc)}"
TIDY="${CLANG_TIDY:-clang-tidy-16}"
status=0

if [ ! -f "$BUILD_DIR/compile_commands.json" ]; then
  echo "lint: no $BUILD_DIR/compile_commands.json (configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2
  exit 2
fi
if ! command -v "$TIDY" >/dev/null; then
  echo "lint: $TIDY not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

cd "$ROOT"
# Only translation units that are in the compile database (the desktop
# platform layer is absent when it is not built).
mapfile -t files < <(grep -rlE --include='*.cpp' 'co_(await|return|yield)' src apps | sort |
  while read -r f; do grep -qF "\"$ROOT/$f\"" "$BUILD_DIR/compile_commands.json" && echo "$ROOT/$f"; done)

if [ "${#files[@]}" -gt 0 ]; then
  # Headers under the source tree are checked too (include roots are links
  # into src/ inside the build folder). g++-only warning flags are unknown to
  # clang, hence the extra arguments. clang-tidy-16's check also reports
  # parameters that are not a coroutine's own (plain lambdas inside one, for
  # instance); lint_coroutine_params.py keeps only the real findings.
  printf '%s\n' "${files[@]}" | xargs -P "$JOBS" -n 4 "$TIDY" -p "$BUILD_DIR" --quiet \
    --checks='-*,cppcoreguidelines-avoid-reference-coroutine-parameters' \
    --header-filter="^$ROOT/(src|apps|build/[^/]+/include)/" \
    --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-error 2>&1 |
    sort -u | python3 "$ROOT/scripts/lint_coroutine_params.py" || status=1
fi

python3 "$ROOT/scripts/lint_lambda_coroutines.py" src apps tests bench || status=1
python3 "$ROOT/scripts/lint_await_temporaries.py" src apps tests bench || status=1
exit "$status"
