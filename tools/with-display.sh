#!/usr/bin/env bash
# Runs a command on a virtual X display (1280x800, 24 bits) with a private
# D-Bus session bus, in a throw-away home folder, without the accessibility
# bus and with settings kept in memory; the sanitizers leave out what the
# desktop libraries are known to set off (lsan-desktop.supp, ubsan-desktop.supp).
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
export XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
export NO_AT_BRIDGE=1 GTK_A11Y=none GSETTINGS_BACKEND=memory GTK_USE_PORTAL=0
tools=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="suppressions=$tools/lsan-desktop.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="suppressions=$tools/ubsan-desktop.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$@"
