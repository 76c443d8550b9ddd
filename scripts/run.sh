#!/usr/bin/env bash
# Builds the programs and runs the client's main job against the bundled
# local services: the local configuration service (sample account "demo",
# password "demo-password", see docs/configd.md) and the desktop window.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${ORB_BUILD_DIR:-build/release}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORB_BUILD_DESKTOP=ON -DORB_BUILD_TESTS=ON -DORB_BUILD_BENCH=ON
cmake --build "$BUILD_DIR" -j "$(nproc)" --target orbelund orbelund-configd orbelund-tool

STATE_DIR="${ORB_CONFIGD_STATE:-$PWD/$BUILD_DIR/configd-state}"
"$BUILD_DIR/apps/orbelund-configd/orbelund-configd" \
  --accounts examples/configd/accounts.toml --state-dir "$STATE_DIR" &
CONFIGD_PID=$!
trap 'kill "$CONFIGD_PID" 2>/dev/null || true; wait "$CONFIGD_PID" 2>/dev/null || true' EXIT

# Wait until the service answers, then show what it serves to the demo account.
for _ in $(seq 1 50); do
  [ -f "$STATE_DIR/ca.pem" ] && printf 'demo-password\n' | "$BUILD_DIR/apps/orbelund-tool/orbelund-tool" fetch \
    --ca "$STATE_DIR/ca.pem" https://127.0.0.1:8443/api/v1/rizu/config demo >/dev/null 2>&1 && break
  sleep 0.2
done
printf 'demo-password\n' | "$BUILD_DIR/apps/orbelund-tool/orbelund-tool" fetch \
  --ca "$STATE_DIR/ca.pem" https://127.0.0.1:8443/api/v1/rizu/config demo || true

if [ -n "${DISPLAY:-}" ]; then
  "$BUILD_DIR/apps/orbelund/orbelund"
else
  xvfb-run -a -s "-screen 0 1280x800x24" "$BUILD_DIR/apps/orbelund/orbelund"
fi
