#!/usr/bin/env bash
# The client's main job against local services: builds what is missing,
# starts the local configuration service and tunnel server with the demo
# account (examples/demo), two small demo services (a web page and a TCP
# echo), then opens the desktop window pointed at that configuration
# service. Log in with account "demo", password "demo-password"; the curl
# lines printed below then reach the demo services through the tunnels.
#
#   scripts/run.sh [--auto-login] [--no-build]
#
#   --auto-login  the program logs in with the demo account by itself (the
#                 page's own login call), and this script prints the curl
#                 lines once every tunnel answers; for headless checks.
#   --no-build    use the programs already built.
#
# Everything listens on loopback, on free ports. Without a display the
# window opens on a private Xvfb server. Quitting the program (tray
# "退出", Ctrl+Q) or Ctrl+C here stops everything this script started.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR="${ORB_BUILD_DIR:-build/release}"

auto_login=0
build=1
for arg in "$@"; do
  case "$arg" in
    --auto-login) auto_login=1 ;;
    --no-build) build=0 ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $arg (see --help)" >&2; exit 2 ;;
  esac
done

say() { printf 'run.sh: %s\n' "$*"; }
die() { printf 'run.sh: %s\n' "$*" >&2; exit 1; }

if [ "$build" = 1 ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORB_BUILD_DESKTOP=ON \
    -DORB_BUILD_TESTS=ON -DORB_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target orbelund orbelund-configd orbelund-serverd
fi
case "$BUILD_DIR" in /*) BIN=$BUILD_DIR ;; *) BIN=$ROOT/$BUILD_DIR ;; esac
APP="$BIN/apps/orbelund/orbelund"
CONFIGD="$BIN/apps/orbelund-configd/orbelund-configd"
SERVERD="$BIN/apps/orbelund-serverd/orbelund-serverd"
for p in "$APP" "$CONFIGD" "$SERVERD"; do [ -x "$p" ] || die "missing $p (run without --no-build)"; done

# Private working folder (mode 0700): generated settings, state, logs and
# the auto-login file. Removed at the end.
RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/orbelund-demo.XXXXXX")
chmod 0700 "$RUN_DIR"

# Every process started here, stopped in reverse order at the end. The
# program goes first and gets time for its orderly quit (tunnels closed)
# before the services and the display it uses go away.
pids=()
app_pid=""
cleaning=0
cleanup() {
  [ "$cleaning" = 1 ] && return 0
  cleaning=1
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
    kill -TERM "$app_pid" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$app_pid" 2>/dev/null || true
  fi
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[$i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    for _ in $(seq 1 100); do kill -0 "${pids[$i]}" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
  if [ -n "$app_pid" ]; then wait "$app_pid" 2>/dev/null || true; fi
  rm -rf "$RUN_DIR"
}
# A signal that arrives while the clean-up runs (a second Ctrl+C, or the
# signal that also ended the program) must not cut it short.
trap 'rc=$?; cleanup; exit $rc' EXIT
trap '[ "$cleaning" = 1 ] || { cleanup; exit 130; }' INT
trap '[ "$cleaning" = 1 ] || { cleanup; exit 143; }' TERM
trap '[ "$cleaning" = 1 ] || { cleanup; exit 129; }' HUP

# Waits (bounded) until FILE has a line starting with PREFIX and prints the
# rest of that line; fails when process PID ends first.
wait_line() {
  local file=$1 prefix=$2 pid=$3 bound=$4 line
  for _ in $(seq 1 $((bound * 10))); do
    line=$(grep -m1 -F "$prefix" "$file" 2>/dev/null || true)
    if [ -n "$line" ]; then printf '%s\n' "${line#*"$prefix"}"; return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Distinct free loopback ports, all held at once while picking so that none
# is handed out twice.
read -r WEB_PORT ECHO_PORT SERVER_PORT VHOST_PORT WEB_REMOTE_PORT ECHO_REMOTE_PORT < <(python3 - <<'PY'
import socket
socks = []
for _ in range(6):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
)
TOKEN=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')

fill() {
  sed -e "s|@RUN_DIR@|$RUN_DIR|g" -e "s|@TOKEN@|$TOKEN|g" -e "s|@SERVER_PORT@|$SERVER_PORT|g" \
      -e "s|@VHOST_PORT@|$VHOST_PORT|g" -e "s|@WEB_PORT@|$WEB_PORT|g" -e "s|@ECHO_PORT@|$ECHO_PORT|g" \
      -e "s|@WEB_REMOTE_PORT@|$WEB_REMOTE_PORT|g" -e "s|@ECHO_REMOTE_PORT@|$ECHO_REMOTE_PORT|g" \
      -e "s|@CAPABILITY_KEY@|$RUN_DIR/configd-state/capability.key|g" "$1"
}
mkdir -m 0700 "$RUN_DIR/nodes"
for t in examples/demo/nodes/*.toml.in; do
  n=$(basename "$t" .in)
  (umask 077 && fill "$t" >"$RUN_DIR/nodes/$n")
done
(umask 077 && fill examples/demo/serverd.toml.in >"$RUN_DIR/serverd.toml")

# The demo services.
python3 -m http.server --bind 127.0.0.1 --directory examples/demo/www "$WEB_PORT" >"$RUN_DIR/web.log" 2>&1 &
pids+=($!)
python3 examples/demo/echo.py 127.0.0.1 "$ECHO_PORT" >"$RUN_DIR/echo.log" 2>&1 &
pids+=($!)

# The configuration service, then the tunnel server (it needs the
# service's credential key, made at the service's start).
"$CONFIGD" --accounts examples/demo/accounts.toml --nodes "$RUN_DIR/nodes" --listen 127.0.0.1:0 \
  --state-dir "$RUN_DIR/configd-state" >"$RUN_DIR/configd.log" 2>&1 &
pids+=($!)
CONFIG_URL=$(wait_line "$RUN_DIR/configd.log" "orbelund-configd: serving " "${pids[-1]}" 30) ||
  { cat "$RUN_DIR/configd.log" >&2; die "the configuration service did not start"; }
CONFIG_CA="$RUN_DIR/configd-state/ca.pem"
"$SERVERD" --config "$RUN_DIR/serverd.toml" >"$RUN_DIR/serverd.out" 2>&1 &
pids+=($!)
wait_line "$RUN_DIR/serverd.out" "orbelund-serverd: listening on port " "${pids[-1]}" 30 >/dev/null ||
  { cat "$RUN_DIR/serverd.out" "$RUN_DIR/serverd.log" >&2 2>/dev/null; die "the tunnel server did not start"; }

# A display: the session's, or a private Xvfb server.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  command -v Xvfb >/dev/null || die "no display and no Xvfb (run scripts/setup.sh)"
  exec 3>"$RUN_DIR/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$RUN_DIR/xvfb.log" 2>&1 &
  pids+=($!)
  exec 3>&-
  n=$(wait_line "$RUN_DIR/display" "" "${pids[-1]}" 30) || die "Xvfb did not start"
  export DISPLAY=":$n"
  say "no display found: the window opens on a private Xvfb server ($DISPLAY)"
fi

# Without a session bus (a headless run), one of its own for this run:
# otherwise the program's first use of the bus would start one tied to the
# display that outlives this script.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-daemon >/dev/null; then
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$RUN_DIR/bus" --print-address=1 \
    >"$RUN_DIR/bus.out" 2>&1 &
  pids+=($!)
  bus=$(wait_line "$RUN_DIR/bus.out" "unix:" "${pids[-1]}" 30) || die "the session bus did not start"
  export DBUS_SESSION_BUS_ADDRESS="unix:$bus"
fi

CURL_WEB="curl http://127.0.0.1:$WEB_REMOTE_PORT/"
CURL_SITE="curl http://demo.localhost:$VHOST_PORT/"
CURL_ECHO="printf 'hello\\n' | curl -s --max-time 2 telnet://127.0.0.1:$ECHO_REMOTE_PORT"
print_curls() {
  printf '  %s\n' "$CURL_WEB     # tunnel home.web (tcp) -> demo web page" \
                  "$CURL_SITE     # tunnel home.site (http, Host demo.localhost) -> demo web page" \
                  "$CURL_ECHO     # tunnel lab.echo (tcp) -> echo service"
}

cat <<EOF
run.sh: configuration service $CONFIG_URL
run.sh: tunnel server 127.0.0.1:$SERVER_PORT (log $RUN_DIR/serverd.log)
run.sh: in the window, log in with
          account:  demo
          password: demo-password
run.sh: once the page shows the tunnels online (在线), these reach the demo services through them:
EOF
print_curls
say "quit the program (tray menu 退出, Ctrl+Q) or press Ctrl+C here to stop everything"

export ORBELUND_CONFIG_URL="$CONFIG_URL" ORBELUND_CONFIG_CA="$CONFIG_CA"
if [ "$auto_login" = 1 ]; then
  # Account and password reach the program through an owner-only file,
  # never a command line.
  (umask 077 && printf 'demo\ndemo-password\n' >"$RUN_DIR/auto-login")
  export ORBELUND_DESKTOP_AUTO_LOGIN="$RUN_DIR/auto-login"
fi
"$APP" &
app_pid=$!
unset ORBELUND_DESKTOP_AUTO_LOGIN

if [ "$auto_login" = 1 ]; then
  # Each tunnel answers once its proxy is registered and its local service
  # reached; the first start of the web view can take a while.
  bound=${ORB_RUN_ONLINE_BOUND:-180}
  deadline=$((SECONDS + bound))
  while :; do
    kill -0 "$app_pid" 2>/dev/null || die "the program ended before the tunnels came online"
    # Whole answers first: the echo's curl ends by its time-out (status 28).
    web=$(curl -fsS --max-time 5 "http://127.0.0.1:$WEB_REMOTE_PORT/" 2>/dev/null || true)
    site=$(curl -fsS --max-time 5 "http://demo.localhost:$VHOST_PORT/" 2>/dev/null || true)
    echoed=$(printf 'hello\n' | curl -s --max-time 2 "telnet://127.0.0.1:$ECHO_REMOTE_PORT" 2>/dev/null || true)
    if [[ $web == *"Orbelund demo page"* && $site == *"Orbelund demo page"* && $echoed == hello ]]; then
      break
    fi
    [ "$SECONDS" -lt "$deadline" ] || die "the tunnels did not come online within ${bound} s"
    sleep 1
  done
  say "all tunnels answer; reach them with:"
  print_curls
fi

# Until the program quits. A signal to this script ends the wait and the
# clean-up stops the program and the services.
set +e
wait "$app_pid"
rc=$?
app_pid=""
exit "$rc"
