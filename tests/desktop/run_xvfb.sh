#!/usr/bin/env bash
# Runs a program on a private Xvfb display with a throwaway home.
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 0700 "$home/run"
export HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_CACHE_HOME="$home/cache" XDG_DATA_HOME="$home/data"
xvfb-run -a -s "-screen 0 1280x800x24" "$@"
