#!/usr/bin/env bash
# Runs a command on a virtual X display (1280x800, 24 bits) with a private
# D-Bus session bus, in a throw-away home folder, without the accessibility
# bus and with settings kept in memory; the sanitizers leave out what the
# desktop libraries are known to set off (lsan-desktop.supp, ubsan-desktop.supp).
# The display server chooses a free display number itself and names it once
# it takes connections; a server that has not done so within 120 s ends the
# run with 1 and its last lines.
set -euo pipefail
home=$(mktemp -d)
xvfb=""
cleanup() {
  if [[ -n "$xvfb" ]]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
export XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
export NO_AT_BRIDGE=1 GTK_A11Y=none GSETTINGS_BACKEND=memory GTK_USE_PORTAL=0
tools=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="suppressions=$tools/lsan-desktop.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="suppressions=$tools/ubsan-desktop.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# Whether the display server still runs (an ended one stays a zombie until
# it is waited for).
server_runs() {
  local line
  { read -r line < "/proc/$xvfb/stat"; } 2>/dev/null || return 1
  line=${line##*) }
  [[ "${line%% *}" != Z ]]
}

cookie=$(mcookie)
: > "$home/xvfb-auth"
xauth -q -f "$home/xvfb-auth" add :0 . "$cookie"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -auth "$home/xvfb-auth" \
  3> "$home/display" < /dev/null > "$home/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 1 2400); do
  [[ -s "$home/display" ]] && break
  server_runs || break
  sleep 0.05
done
if [[ ! -s "$home/display" ]]; then
  if server_runs; then
    echo "FAILED: the virtual display took no connections within 120 s; the display server said:" >&2
  else
    echo "FAILED: the virtual display's server ended before it took connections; it said:" >&2
  fi
  tail -5 "$home/xvfb.log" >&2
  exit 1
fi
DISPLAY=":$(tr -dc 0-9 < "$home/display")"
export DISPLAY XAUTHORITY="$home/Xauthority"
: > "$XAUTHORITY"
xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"
unset cookie
dbus-run-session -- "$@"
