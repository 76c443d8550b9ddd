#!/usr/bin/env bash
# Runs a program on a private Xvfb display with a throwaway home.
set -uo pipefail
home=$(mktemp -d)
mkdir -m 0700 "$home/run"
export HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_CACHE_HOME="$home/cache" XDG_DATA_HOME="$home/data"
xvfb-run -a -s "-screen 0 1280x800x24" "$@"
rc=$?
rm -rf "$home" 2>/dev/null || true
exit $rc
