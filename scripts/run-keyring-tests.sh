#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs a command (the window's keyring tests) against a real secret store: gnome-keyring
# in a private D-Bus session, with a throw-away HOME and a throw-away keyring password.
# Usage: scripts/run-keyring-tests.sh [--new-keyring] COMMAND [ARGS...]
# --new-keyring: no keyring exists yet, so the first write makes the store prompt for a new
# keyring's password; the prompt shows on a private Xvfb (ZIVU_KEYRING_PROMPT=1 is set).
set -euo pipefail

new_keyring=0
if [ "${1:-}" = --new-keyring ]; then
    new_keyring=1
    shift
fi
if [ $# -eq 0 ]; then
    echo "usage: $0 COMMAND [ARGS...]" >&2
    exit 2
fi
for tool in dbus-run-session gnome-keyring-daemon; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is missing (scripts/install-deps.sh installs it)" >&2
        exit 1
    fi
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/run"
chmod 700 "$scratch/run"

export HOME="$scratch/home"
export XDG_RUNTIME_DIR="$scratch/run"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CURRENT_DESKTOP=GNOME
unset DISPLAY WAYLAND_DISPLAY
export ZIVU_KEYRING=1

xvfb=
if [ "$new_keyring" = 1 ]; then
    command -v Xvfb >/dev/null || { echo "Xvfb is missing" >&2; exit 1; }
    # The store's prompter is a window: it gets a screen of its own, numbered by Xvfb.
    exec 9<> "$scratch/display"
    Xvfb -displayfd 9 -nolisten tcp -screen 0 1024x768x24 > "$scratch/xvfb.log" 2>&1 &
    xvfb=$!
    trap 'kill "$xvfb" 2>/dev/null; rm -rf "$scratch"' EXIT
    for _ in $(seq 50); do
        [ -s "$scratch/display" ] && break
        sleep 0.1
    done
    display=$(head -n1 "$scratch/display" | tr -d '[:space:]')
    [ -n "$display" ] || { echo "Xvfb did not start" >&2; exit 1; }
    export PROMPT_DISPLAY=":$display" ZIVU_KEYRING_PROMPT=1
fi
export ZIVU_NEW_KEYRING=$new_keyring

# Inside the session: the daemon with a fresh login keyring unlocked, then the command.
# The daemon is ours alone; it is stopped by its id, and goes with the session anyway.
# Not exec'd: the trap above still has its scratch folder (and screen) to clear.
status=0
dbus-run-session -- bash -c '
    set -uo pipefail
    if [ "$ZIVU_NEW_KEYRING" = 1 ]; then
        # The prompter the daemon starts over the bus finds its screen here.
        dbus-update-activation-environment DISPLAY="$PROMPT_DISPLAY" 2>/dev/null || true
        DISPLAY="$PROMPT_DISPLAY" gnome-keyring-daemon --foreground --components=secrets \
            > "$HOME/.keyring.log" 2>&1 < /dev/null &
        daemon=$!
    else
        head -c 24 /dev/urandom | base64 > "$HOME/.keyring-password"
        gnome-keyring-daemon --foreground --unlock --components=secrets \
            < "$HOME/.keyring-password" > "$HOME/.keyring.log" 2>&1 &
        daemon=$!
        rm -f "$HOME/.keyring-password"
    fi
    up=0
    for _ in $(seq 50); do
        if dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
                org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
                | grep -q "boolean true"; then
            up=1
            break
        fi
        sleep 0.1
    done
    if [ "$up" != 1 ]; then
        echo "gnome-keyring did not come up:" >&2
        cat "$HOME/.keyring.log" >&2
        kill "$daemon" 2>/dev/null
        exit 1
    fi
    status=0
    "$@" || status=$?
    kill "$daemon" 2>/dev/null
    wait "$daemon" 2>/dev/null
    exit $status
' run-keyring-tests "$@" || status=$?
exit $status
