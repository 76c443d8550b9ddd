#!/bin/sh
# Installs the desktop program for the current user in the layout its
# self-update replaces as a whole:
#
#   ~/.local/opt/Orbelund.app/Contents/MacOS/orbelund-desktop   the program
#   ~/.local/opt/Orbelund.app/Contents/Resources/orbelund.png   its icon
#   ~/.local/share/applications/orbelund.desktop                menu entry
#   ~/.local/bin/orbelund                                       link to the program
#
# The update swaps ~/.local/opt/Orbelund.app for the new release, so that
# directory must stay writable by the user and keep its name. Other places:
# set ORB_OPT_DIR (instead of ~/.local/opt) or XDG_DATA_HOME.
#
#   scripts/install-desktop.sh [build directory, default build/release]
set -eu
BUILD=${1:-build/release}
OPT=${ORB_OPT_DIR:-$HOME/.local/opt}
DATA=${XDG_DATA_HOME:-$HOME/.local/share}
BIN=$HOME/.local/bin
APP=$OPT/Orbelund.app
EXE=$APP/Contents/MacOS/orbelund-desktop

cmake --build "$BUILD" --target orbelund
mkdir -p "$OPT" "$DATA/applications" "$BIN"
cmake --install "$BUILD" --component desktop-bundle --prefix "$OPT"
chmod 0755 "$EXE"

sed "s|^Exec=.*|Exec=\"$EXE\"|; s|^Icon=.*|Icon=$APP/Contents/Resources/orbelund.png|" \
  "$(dirname "$0")/../resources/desktop/orbelund.desktop" > "$DATA/applications/orbelund.desktop"
ln -sf "$EXE" "$BIN/orbelund"
echo "installed $EXE"
