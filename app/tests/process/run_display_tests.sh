#!/bin/sh
# Runs a command the way the desktop program's process tests need: in a
# network namespace of its own (the program takes port 4517 when it can, so
# it must never meet another test's host), with an X server and a session bus
# of its own, an unlocked keyring on it, and a scratch home with its XDG
# folders, removed afterwards. Needs root (for the namespace).
set -eu
if [ "${1:-}" = --in-session ]; then
  # Inside the session: an unlocked keyring serves its secrets, as a person's
  # session has (a password on its standard input), and the command runs once
  # it owns the Secret Service's name (before that, a call would have D-Bus
  # start a second, locked one).
  shift
  printf 'corvane-tests\n' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$HOME/keyring.log" 2>&1 &
  keyring=$!
  status=0
  if gdbus wait --session --timeout 20 org.freedesktop.secrets; then
    "$@" || status=$?
  else
    echo "gnome-keyring did not take the Secret Service's name:" >&2
    cat "$HOME/keyring.log" >&2
    status=1
  fi
  kill "$keyring" 2>/dev/null || true
  wait "$keyring" 2>/dev/null || true
  exit "$status"
fi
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
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" --in-session "$@" || status=$?
exit "$status"
