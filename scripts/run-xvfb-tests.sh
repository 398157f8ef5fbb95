#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs a command (the window's tests of what reaches the screen) on a private Xvfb, with
# Qt's X11 platform, and with --wm under a window manager (openbox).
# Usage: scripts/run-xvfb-tests.sh [--wm] [--size WxH] COMMAND [ARGS...]
set -euo pipefail

wm=0
size=1280x1024
while [ $# -gt 0 ]; do
    case "$1" in
    --wm) wm=1; shift ;;
    --size) size=$2; shift 2 ;;
    *) break ;;
    esac
done
if [ $# -eq 0 ]; then
    echo "usage: $0 [--wm] [--size WxH] COMMAND [ARGS...]" >&2
    exit 2
fi
command -v Xvfb >/dev/null || { echo "Xvfb is missing (scripts/install-deps.sh --tests installs it)" >&2; exit 1; }
[ "$wm" = 0 ] || command -v openbox >/dev/null || { echo "openbox is missing (scripts/install-deps.sh --tests installs it)" >&2; exit 1; }

scratch=$(mktemp -d)
xvfb=
manager=
cleanup() {
    [ -n "$manager" ] && kill "$manager" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT

# The screen's number comes from Xvfb itself: no guess can collide with another one.
exec 9<> "$scratch/display"
Xvfb -displayfd 9 -nolisten tcp -screen 0 "${size}x24" > "$scratch/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 50); do
    [ -s "$scratch/display" ] && break
    sleep 0.1
done
display=$(head -n1 "$scratch/display" | tr -d '[:space:]')
[ -n "$display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY

if [ "$wm" = 1 ]; then
    mkdir -p "$scratch/config"
    XDG_CONFIG_HOME="$scratch/config" openbox > "$scratch/openbox.log" 2>&1 &
    manager=$!
    # Until it owns the screen's window-manager selection.
    for _ in $(seq 50); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
        sleep 0.1
    done
fi

status=0
"$@" || status=$?
exit $status
