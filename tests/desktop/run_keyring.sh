#!/usr/bin/env bash
# Runs the keyring test against a fresh gnome-keyring in its own D-Bus
# session, with a throwaway home so no real keyring is touched.
set -euo pipefail
test_bin="$1"
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ -z "${ORB_KEYRING_INNER:-}" ]; then
  home=$(mktemp -d)
  trap 'rm -rf "$home" 2>/dev/null || true' EXIT
  mkdir -m 0700 "$home/run"
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/run" ORB_KEYRING_INNER=1 dbus-run-session -- "$0" "$@"
  exit $?
fi
printf '%s' test-unlock | gnome-keyring-daemon --unlock --components=secrets >/dev/null
exec "$test_bin"
