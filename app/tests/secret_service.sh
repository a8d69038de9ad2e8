#!/bin/sh
# Runs the keychain tests of the app's test program against a session of their own, with a
# home and XDG folders in a temporary directory and no display but where one is named:
#   secret_service.sh unlocked TESTS   a session bus with gnome-keyring serving the Secret
#                                      Service, its keyring unlocked
#   secret_service.sh locked TESTS     the same under an X server of its own, where the
#                                      tests lock the keyring and gnome-keyring's prompt shows
#   secret_service.sh none TESTS       a session bus on which nothing serves it, and nothing
#                                      can be started to
#   secret_service.sh nobus TESTS      no session bus at all
#   secret_service.sh silent TESTS     a bus address where nothing ever answers
# The tests read which in CORVANE_TEST_SECRET_SERVICE, and the keyring's password in
# CORVANE_TEST_KEYRING_PASSWORD. CORVANE_TEST_PRELOAD, where set, is preloaded into the
# tests (and nothing else). Everything started here is stopped before it returns.
set -eu
kind=$1
tests=$2
here=$(cd "$(dirname "$0")" && pwd)

# The tests, with what is to be preloaded into them.
set -- env LD_PRELOAD="${CORVANE_TEST_PRELOAD:-}" "$tests" --gtest_filter='Keychain*:AccountOnBus*'

if [ "$kind" = inside ]; then
  # Inside the bus: gnome-keyring, unlocked with a password on its standard input, then
  # the tests once it owns the Secret Service's name (before that, a call would have D-Bus
  # start a second daemon). The password is all it reads, up to its end.
  printf '%s' "$CORVANE_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$HOME/keyring.log" 2>&1 &
  daemon=$!
  status=0
  if gdbus wait --session --timeout 20 org.freedesktop.secrets; then
    "$@" || status=$?
  else
    echo "gnome-keyring did not take the Secret Service's name:" >&2
    cat "$HOME/keyring.log" >&2
    status=1
  fi
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  exit "$status"
fi

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME="$home" XDG_CACHE_HOME="$home/cache" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_RUNTIME_DIR="$home/run" CORVANE_TEST_SECRET_SERVICE="$kind" CORVANE_TEST_KEYRING_PASSWORD=corvane-tests
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
status=0
case $kind in
  unlocked) dbus-run-session -- sh "$here/secret_service.sh" inside "$tests" || status=$? ;;
  locked)
    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- sh "$here/secret_service.sh" inside "$tests" ||
      status=$?
    ;;
  none)
    dbus-run-session --config-file="$here/bus_without_services.conf" -- \
      "$@" || status=$?
    ;;
  nobus | silent) "$@" || status=$? ;;
  *)
    echo "usage: secret_service.sh unlocked|locked|none|nobus|silent TESTS" >&2
    status=2
    ;;
esac
exit "$status"
