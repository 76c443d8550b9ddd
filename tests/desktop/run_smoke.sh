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
# A generous bound: the first start of the web view on a fresh machine is slow.
ORBELUND_DESKTOP_SMOKE=1 timeout 120 "${xvfb[@]}" "$prog" 2>"$out"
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

# 2. Close button and second launch, inside one X session.
"${xvfb[@]}" "$(dirname "$0")/second_instance.sh" "$prog" || fail "second instance checks"
echo "PASS"
