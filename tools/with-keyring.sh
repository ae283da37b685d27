#!/usr/bin/env bash
# Runs a command on a private D-Bus session bus with an unlocked keyring that
# offers the Secret Service, in a throw-away home folder.
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# The keyring gets a minute to appear on the bus: far more than it needs even
# on a loaded machine, so only a keyring that never comes ends the wait.
exec dbus-run-session -- bash -c '
  printf "test-keyring-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  for _ in $(seq 1 600); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
         string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
      exec "$@"
    fi
    sleep 0.1
  done
  echo "the keyring did not start" >&2
  exit 1
' keyring "$@"
