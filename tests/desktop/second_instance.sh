#!/usr/bin/env bash
# Inside an X session: the window's close button only hides it, and a second
# launch exits at once and brings the running instance's window back.
set -uo pipefail
prog="$1"
here="$(cd "$(dirname "$0")" && pwd)"
fail() { echo "FAIL: $*"; [ -n "${pid:-}" ] && kill -TERM "$pid" 2>/dev/null; exit 1; }
map_state() { xwininfo -id "$win" | sed -n 's/.*Map State: //p'; }
# Polls a condition every 0.1 s until it holds or `limit` seconds pass. The
# bounds are generous (the first start of the web view on a fresh machine,
# with other tests running beside it, takes many seconds); each wait ends as
# soon as its condition holds.
limit=60
wait_until() {
  local end=$((SECONDS + limit))
  while [ "$SECONDS" -lt "$end" ]; do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}
first_window() {
  [ -S "$sock" ] && grep -qF "进入同一事件循环" "$first_log" || return 1
  # The main window, not the tray's small helper window of the same title.
  win=$(xwininfo -root -tree |
    sed -n 's/^ *\(0x[0-9a-f]*\) "Orbelund": .*  \([0-9]*\)x\([0-9]*\)+.*/\1 \2/p' |
    awk '$2 >= 100 { print $1; exit }')
  [ -n "$win" ]
}
state_is() { [ "$(map_state)" = "$1" ]; }

first_log="$HOME/first.log"
"$prog" 2>"$first_log" &
pid=$!
sock="$XDG_RUNTIME_DIR/orbelund-desktop-$(id -u).sock"
win=""
wait_until first_window || fail "first instance did not show its window"
# The window exists before the X server has mapped it.
wait_until state_is IsViewable || fail "window not viewable at start: $(map_state)"

/usr/bin/python3 "$here/x_close.py" "$win" || fail "cannot send the close request"
wait_until state_is IsUnMapped || fail "close button did not hide the window: $(map_state)"
kill -0 "$pid" 2>/dev/null || fail "closing the window ended the program"

second_log="$HOME/second.log"
timeout "$limit" "$prog" 2>"$second_log"
rc=$?
[ $rc -eq 0 ] || fail "second instance exited with $rc"
if grep -qF "进入同一事件循环" "$second_log"; then fail "second instance started a window"; fi
wait_until state_is IsViewable || fail "second launch did not bring the window back: $(map_state)"

# The first one quits through its quit path on SIGTERM.
kill -TERM "$pid"
wait "$pid"
rc=$?
cat "$first_log"
[ $rc -eq 0 ] || fail "first instance exited with $rc"
grep -qF "桌面事件循环正常退出" "$first_log" || fail "first instance did not quit through its loop"
echo "second instance: PASS"
