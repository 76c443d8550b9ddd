#!/usr/bin/env bash
# The README's main command, headless: scripts/run.sh --auto-login under
# xvfb-run logs in with the demo account through the page, and every demo
# tunnel then answers curl. Stopping run.sh leaves no process behind.
#
#   run_demo.sh BUILD_DIR
set -uo pipefail
build_dir=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi

home=$(mktemp -d)
runner=""
cleanup() {
  [ -n "$runner" ] && kill -TERM "$runner" 2>/dev/null
  [ -n "$runner" ] && wait "$runner" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
mkdir -m 0700 "$home/run"
export HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_CACHE_HOME="$home/cache" XDG_DATA_HOME="$home/data" \
  XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" TMPDIR="$home"
fail() { echo "FAIL: $*"; echo "--- run.sh output"; cat "$home/run.out"; exit 1; }

# In a session of its own, so that everything it starts can be found
# afterwards, whatever became of the parent links.
ORB_BUILD_DIR="$build_dir" setsid "$root/scripts/run.sh" --auto-login --no-build >"$home/run.out" 2>&1 &
runner=$!

# Generous: the first start of the web view on a loaded machine is slow,
# and run.sh waits up to 180 s for the tunnels itself.
for _ in $(seq 1 2400); do
  grep -q "all tunnels answer" "$home/run.out" && break
  kill -0 "$runner" 2>/dev/null || fail "run.sh ended before the tunnels came online"
  sleep 0.1
done
grep -q "all tunnels answer" "$home/run.out" || fail "no 'all tunnels answer' line"

# The printed commands reach the demo services.
after=$(sed -n '/all tunnels answer/,$p' "$home/run.out")
web=$(grep -o 'curl http://127\.0\.0\.1:[0-9]*/' <<<"$after" | head -1)
site=$(grep -o 'curl http://demo\.localhost:[0-9]*/' <<<"$after" | head -1)
echo_port=$(grep -o 'telnet://127\.0\.0\.1:[0-9]*' <<<"$after" | head -1 | sed 's/.*://')
[ -n "$web" ] && [ -n "$site" ] && [ -n "$echo_port" ] || fail "curl lines missing"
page=$($web -fsS --max-time 10)
[[ $page == *"Orbelund demo page"* ]] || fail "$web answered '$page'"
page=$($site -fsS --max-time 10)
[[ $page == *"Orbelund demo page"* ]] || fail "$site answered '$page'"
reply=$(printf 'through the tunnel\n' | curl -s --max-time 3 "telnet://127.0.0.1:$echo_port")
[ "$reply" = "through the tunnel" ] || fail "echo tunnel answered '$reply'"

# The password is shown once, as what to type, and never logged.
if grep -v "password: demo-password" "$home/run.out" | grep -q "demo-password"; then
  fail "the password appeared in the output"
fi

# Stopping run.sh stops the program and every service it started.
kill -TERM "$runner"
for _ in $(seq 1 600); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
kill -0 "$runner" 2>/dev/null && fail "run.sh did not end within 60 s of SIGTERM"
wait "$runner"
rc=$?
runner_sid=$runner
runner=""
[ "$rc" -eq 143 ] || fail "run.sh ended with status $rc, expected 143"
left=""
for _ in $(seq 1 300); do
  left=$(ps -o pid=,args= -s "$runner_sid" 2>/dev/null || true)
  [ -z "$left" ] && break
  sleep 0.1
done
[ -z "$left" ] || fail "left running: $left"
if ls "$home"/orbelund-demo.* >/dev/null 2>&1; then fail "run.sh left its working folder"; fi
echo "PASS"
