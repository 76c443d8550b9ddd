#!/usr/bin/env bash
# Runs the program's smoke sequence against the real window and tray under
# Xvfb, then checks that a second launch hands over to the running one.
set -uo pipefail
prog="$1"
home=$(mktemp -d)
trap 'rm -rf "$home" 2>/dev/null || true' EXIT
mkdir -m 0700 "$home/run"
export HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_CACHE_HOME="$home/cache"
xvfb=(xvfb-run -a -s "-screen 0 1280x800x24")
fail() { echo "FAIL: $*"; exit 1; }

# 1. Smoke sequence.
out="$home/smoke.log"
ORBELUND_DESKTOP_SMOKE=1 timeout 60 "${xvfb[@]}" "$prog" 2>"$out"
rc=$?
cat "$out"
[ $rc -eq 0 ] || fail "smoke run exited with $rc"
for line in "原生窗口与托盘进入同一事件循环" "SMOKE: 原生窗口已隐藏并核验" "SMOKE: 原生窗口已重新显示并核验" \
            "SMOKE: 原生关闭按钮路径已隐藏并核验" "SMOKE: 原生托盘打开路径已恢复并核验" "SMOKE: 托盘退出路径" \
            "桌面事件循环正常退出"; do
  grep -qF "$line" "$out" || fail "missing log line: $line"
done
[ -e "$XDG_CACHE_HOME/Orbelund/desktop.lock" ] || fail "lock file should remain"
[ ! -e "$XDG_RUNTIME_DIR/orbelund-desktop-$(id -u).sock" ] || fail "socket should be removed"

# 2. A second instance while one runs: exits 0 at once, creates nothing,
#    and the first one is asked to show its window.
first_log="$home/first.log"
pidfile="$home/first.pid"
"${xvfb[@]}" sh -c 'echo $$ >"$1"; exec "$2"' sh "$pidfile" "$prog" 2>"$first_log" &
xpid=$!
sock="$XDG_RUNTIME_DIR/orbelund-desktop-$(id -u).sock"
for _ in $(seq 1 200); do [ -S "$sock" ] && grep -qF "进入同一事件循环" "$first_log" && break; sleep 0.1; done
[ -S "$sock" ] || fail "first instance did not start"
second_log="$home/second.log"
timeout 20 "$prog" 2>"$second_log"
rc=$?
[ $rc -eq 0 ] || fail "second instance exited with $rc"
if grep -qF "进入同一事件循环" "$second_log"; then fail "second instance started a window"; fi
# The first one quits through its quit path on SIGTERM.
kill -TERM "$(cat "$pidfile")"
wait $xpid
rc=$?
cat "$first_log"
[ $rc -eq 0 ] || fail "first instance exited with $rc"
grep -qF "桌面事件循环正常退出" "$first_log" || fail "first instance did not quit through its loop"
echo "PASS"
