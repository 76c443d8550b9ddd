#!/usr/bin/env bash
# Inside an X session: the window's close button only hides it, and a second
# launch exits at once and brings the running instance's window back.
set -uo pipefail
prog="$1"
here="$(cd "$(dirname "$0")" && pwd)"
fail() { echo "FAIL: $*"; [ -n "${pid:-}" ] && kill -TERM "$pid" 2>/dev/null; exit 1; }
map_state() { xwininfo -id "$win" | sed -n 's/.*Map State: //p'; }

first_log="$HOME/first.log"
"$prog" 2>"$first_log" &
pid=$!
sock="$XDG_RUNTIME_DIR/orbelund-desktop-$(id -u).sock"
win=""
for _ in $(seq 1 300); do
  if [ -S "$sock" ] && grep -qF "进入同一事件循环" "$first_log"; then
    win=$(xwininfo -root -tree | sed -n 's/^ *\(0x[0-9a-f]*\) "Orbelund": .*/\1/p' | head -1)
    [ -n "$win" ] && break
  fi
  sleep 0.1
done
[ -n "$win" ] || fail "first instance did not show its window"
# The window exists before the X server has mapped it.
for _ in $(seq 1 50); do [ "$(map_state)" = "IsViewable" ] && break; sleep 0.1; done
[ "$(map_state)" = "IsViewable" ] || fail "window not viewable at start: $(map_state)"

/usr/bin/python3 "$here/x_close.py" "$win" || fail "cannot send the close request"
for _ in $(seq 1 50); do [ "$(map_state)" = "IsUnMapped" ] && break; sleep 0.1; done
[ "$(map_state)" = "IsUnMapped" ] || fail "close button did not hide the window: $(map_state)"
kill -0 "$pid" 2>/dev/null || fail "closing the window ended the program"

second_log="$HOME/second.log"
timeout 20 "$prog" 2>"$second_log"
rc=$?
[ $rc -eq 0 ] || fail "second instance exited with $rc"
if grep -qF "进入同一事件循环" "$second_log"; then fail "second instance started a window"; fi
for _ in $(seq 1 50); do [ "$(map_state)" = "IsViewable" ] && break; sleep 0.1; done
[ "$(map_state)" = "IsViewable" ] || fail "second launch did not bring the window back: $(map_state)"

# The first one quits through its quit path on SIGTERM.
kill -TERM "$pid"
wait "$pid"
rc=$?
cat "$first_log"
[ $rc -eq 0 ] || fail "first instance exited with $rc"
grep -qF "桌面事件循环正常退出" "$first_log" || fail "first instance did not quit through its loop"
echo "second instance: PASS"
