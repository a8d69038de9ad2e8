#!/bin/sh
# Runs a command the way the desktop program's process tests need: in a
# network namespace of its own (the program takes port 4517 when it can, so
# it must never meet another test's host), with an X server and a session bus
# of its own, and a scratch home with its XDG folders, removed afterwards.
# Needs root (for the namespace).
set -eu
if [ "${CORVANE_DESKTOP_NAMESPACE:-}" != 1 ]; then
  exec unshare -n -- env CORVANE_DESKTOP_NAMESPACE=1 "$0" "$@"
fi
ip link set lo up
scratch=$(mktemp -d /tmp/corvane-desktop-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share"
export XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
status=0
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$@" || status=$?
exit "$status"
