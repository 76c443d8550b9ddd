#!/usr/bin/env bash
# Memory of the idle desktop program, counted as PSS over the program and
# every process it started (the web view's web and network processes).
#
#   scripts/measure-memory.sh [--demo] [--settle S] [PROGRAM]
#
# PROGRAM defaults to build/release/apps/orbelund/orbelund. Without a
# display it runs on a private Xvfb server. The program gets a throwaway
# home, so it starts as on a fresh machine (no session, nothing remembered).
# --demo: measure instead the program that `scripts/run.sh --auto-login`
# starts, once its demo tunnels are online (needs a built tree).
# --settle S: seconds to let the idle program settle before measuring
# (default 15).
# --detail N: also list, per process, the N mappings (by file; anonymous
# memory as one entry) with the largest PSS, and the anonymous part of each
# (for a library, its relocated data: the process's own copy).
#
# Prints one line per process (PSS, anonymous, RSS in MB) and the total.
set -euo pipefail
cd "$(dirname "$0")/.."

demo=0
settle=15
detail=0
prog=""
while [ $# -gt 0 ]; do
  case "$1" in
    --demo) demo=1 ;;
    --settle) settle=$2; shift ;;
    --detail) detail=$2; shift ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) prog=$1 ;;
  esac
  shift
done
prog=${prog:-build/release/apps/orbelund/orbelund}

work=$(mktemp -d)
pids=()
cleaning=0
cleanup() {
  [ "$cleaning" = 1 ] && return 0
  cleaning=1
  local i p all=""
  for p in "${pids[@]}"; do all+=" $(descendants "$p")"; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[$i]}" 2>/dev/null || true
    for _ in $(seq 1 200); do kill -0 "${pids[$i]}" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
  # The web view's processes end after the program; they write to the home.
  for p in $all; do
    for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  done
  rm -rf "$work"
}
# A process and all its descendants.
descendants() {
  local p
  echo "$1"
  for p in $(pgrep -P "$1"); do descendants "$p"; done
}
trap 'rc=$?; cleanup; exit $rc' EXIT
trap '[ "$cleaning" = 1 ] || { cleanup; exit 130; }' INT
trap '[ "$cleaning" = 1 ] || { cleanup; exit 143; }' TERM

mkdir -m 0700 "$work/run"
export HOME="$work" XDG_RUNTIME_DIR="$work/run" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" \
  XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"

if [ -z "${DISPLAY:-}" ]; then
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  exec 3>&-
  for _ in $(seq 1 300); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -1 "$work/display")"
fi

if [ "$demo" = 1 ]; then
  scripts/run.sh --auto-login --no-build >"$work/run.log" 2>&1 &
  pids+=($!)
  runner=${pids[-1]}
  for _ in $(seq 1 3000); do
    grep -q "all tunnels answer" "$work/run.log" && break
    kill -0 "$runner" 2>/dev/null || { cat "$work/run.log" >&2; exit 1; }
    sleep 0.1
  done
  grep -q "all tunnels answer" "$work/run.log" || { cat "$work/run.log" >&2; exit 1; }
  app=""
  for p in $(pgrep -P "$runner"); do
    [ "$(basename "$(readlink "/proc/$p/exe")")" = orbelund ] && app=$p
  done
  [ -n "$app" ] || { echo "no program found under run.sh" >&2; exit 1; }
else
  "$prog" >"$work/app.log" 2>&1 &
  pids+=($!)
  app=${pids[-1]}
  # The page is up once the web process exists; then let it settle.
  for _ in $(seq 1 600); do
    pgrep -P "$app" -f WebKitWebProcess >/dev/null && break
    sleep 0.1
  done
fi
# In the background, so a signal ends the wait at once.
sleep "$settle" &
pids+=($!)
wait "${pids[-1]}"
kill -0 "$app" 2>/dev/null || { echo "the program ended" >&2; cat "$work/app.log" >&2 2>/dev/null; exit 1; }

field() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
total=0
printf '%-28s %10s %10s %10s\n' process "PSS MB" "anon MB" "RSS MB"
for p in $(descendants "$app"); do
  [ -r "/proc/$p/smaps_rollup" ] || continue
  name=$(basename "$(readlink "/proc/$p/exe" 2>/dev/null || echo "?")")
  pss=$(field "$p" Pss)
  anon=$(field "$p" Anonymous)
  rss=$(field "$p" Rss)
  total=$((total + ${pss:-0}))
  printf '%-28s %10.1f %10.1f %10.1f\n' "$name" "$(bc -l <<<"${pss:-0}/1024")" "$(bc -l <<<"${anon:-0}/1024")" \
    "$(bc -l <<<"${rss:-0}/1024")"
done
printf '%-28s %10.1f\n' total "$(bc -l <<<"$total/1024")"

if [ "$detail" -gt 0 ]; then
  for p in $(descendants "$app"); do
    [ -r "/proc/$p/smaps" ] || continue
    echo
    echo "$(basename "$(readlink "/proc/$p/exe" 2>/dev/null || echo "?")") ($p), largest PSS in MB" \
      "(anonymous: the part of it that is the process's own, e.g. relocated data of a library):"
    awk '
      /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anonymous]"; next }
      $1 == "Pss:" { pss[name] += $2 }
      $1 == "Anonymous:" { anon[name] += $2 }
      END { for (n in pss) printf "%10.1f %10.1f  %s\n", pss[n] / 1024, anon[n] / 1024, n }
    ' "/proc/$p/smaps" | sort -rn | head -n "$detail"
  done
fi
