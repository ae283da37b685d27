#!/usr/bin/env bash
# Runs the desktop program against the loopback test service as its server,
# with a demo account, all of it under one demo folder:
#
#   ./tools/run.sh [demo folder]        (default: demo/computer-1)
#
# On a fresh machine it first installs what is missing and builds Release.
# The program gets its own local data folder, home (whose "Сорелинд облако"
# is the proposed sync folder), session bus and keyring under the demo
# folder, so the user's real files and keyring are never touched. The service
# keeps its accounts, states and objects in demo/service, so a second run
# finds the first run's account, devices and files. A second copy started with
# another demo folder (./tools/run.sh demo/computer-2) uses the service the
# first one started: two computers on one machine, for pairing and sync.
# Without a display it runs on a virtual one and writes a screenshot of the
# window into the demo folder. Ctrl-C stops the program and the service it
# started, and leaves the demo folder for the next run.
#
# SC_RUN_BUILD_DIR: use the programs of this build folder and build nothing.
# SC_DEMO_SERVICE: the service's data folder (default demo/service).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
demo=${1:-"$root/demo/computer-1"}
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
service_data=${SC_DEMO_SERVICE:-"$root/demo/service"}

if [[ -z "${SC_RUN_INNER:-}" ]]; then
  if [[ -z "${SC_RUN_BUILD_DIR:-}" ]]; then
    "$root/tools/setup-debian.sh"
    build="$root/build/release"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSC_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j "$(nproc)" --target sorelind-desktop sc_loopback_service
  else
    build=$SC_RUN_BUILD_DIR
  fi
  export SC_RUN_INNER=1 SC_RUN_BUILD="$build"
  if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "No display: running on a virtual one (xvfb-run); the screenshot goes to $demo/screenshot.png"
    export SC_RUN_SCREENSHOT="$demo/screenshot.png"
    exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$demo"
  fi
  exec "$0" "$demo"
fi

build=$SC_RUN_BUILD
program="$build/desktop/src/program/sorelind-desktop"
service="$build/testing/sc_loopback_service"
if [[ ! -x "$program" || ! -x "$service" ]]; then
  echo "the programs are not built in $build" >&2
  exit 1
fi

# A second start for a demo folder whose program still runs hands over to it
# on that program's session bus: it shows its window and this start ends.
if [[ -s "$demo/run/bus" ]] && kill -0 "$(cat "$demo/program.pid" 2>/dev/null)" 2>/dev/null; then
  echo "The program of $demo is running: showing its window"
  DBUS_SESSION_BUS_ADDRESS=$(cat "$demo/run/bus") exec "$program"
fi

pids=()
owns_service=""
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n "$owns_service" ]]; then rm -f "$service_data/running"; fi
}
trap 'stop; exit 130' INT TERM
trap stop EXIT

# The service: reuse the one another copy started, else start it here.
mkdir -p "$service_data"
url="" key=""
if [[ -f "$service_data/running" ]]; then
  read -r owner url key email password < "$service_data/running" || true
  if ! kill -0 "$owner" 2>/dev/null; then url=""; fi
fi
if [[ -z "$url" ]]; then
  email="demo@example.org" password="demo-password"
  "$service" --data "$service_data" "$email" "$password" > "$service_data/service.out" &
  pids+=($!)
  owns_service=1
  for _ in $(seq 1 200); do
    grep -q '^account=' "$service_data/service.out" 2>/dev/null && break
    kill -0 "${pids[0]}" 2>/dev/null || { echo "the demo service did not start" >&2; exit 1; }
    sleep 0.05
  done
  url=$(sed -n 's/^base_url=//p' "$service_data/service.out")
  key=$(sed -n 's/^service_key=//p' "$service_data/service.out")
  account=$(sed -n 's/^account=//p' "$service_data/service.out")
  echo "${pids[0]} $url $key $email $password" > "$service_data/running"
  echo "Demo service at $url (account $account)"
else
  echo "Using the demo service at $url started by another copy"
fi
echo "Demo account: e-mail $email, password $password"

# The program's own folders; the server settings point it at the service.
export HOME="$demo/home" XDG_DATA_HOME="$demo/data" XDG_CONFIG_HOME="$demo/config" XDG_CACHE_HOME="$demo/cache"
export XDG_RUNTIME_DIR="$demo/run" NO_AT_BRIDGE=1
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
data_dir="$XDG_DATA_HOME/com.mirvandel.SorelindCloud"
mkdir -p "$data_dir"
printf '{"server_url":"%s","service_key":"%s"}\n' "$url" "$key" > "$data_dir/server.json"
echo "Program data in $data_dir; sync folder proposed in $HOME/Сорелинд облако"

# Its desktop entry and icon, in the demo's own data folder only.
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_DATA_HOME/icons/hicolor/scalable/apps"
cp "$root/desktop/src/program/resources/com.mirvandel.SorelindCloud.svg" "$XDG_DATA_HOME/icons/hicolor/scalable/apps/"
printf '[Desktop Entry]\nType=Application\nName=Сорелинд облако\nExec="%s" "%s"\nIcon=com.mirvandel.SorelindCloud\nStartupWMClass=com.mirvandel.SorelindCloud\nTerminal=false\nCategories=Network;FileTransfer;\n' \
  "$root/tools/run.sh" "$demo" > "$XDG_DATA_HOME/applications/com.mirvandel.SorelindCloud.desktop"

# Its own session bus and keyring, so device records of two copies stay apart.
rm -f "$demo/program.pid"
dbus-run-session -- bash -c '
  printf "demo-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  echo "$DBUS_SESSION_BUS_ADDRESS" > "$XDG_RUNTIME_DIR/bus"
  echo $$ > "$1"
  exec "$0"
' "$program" "$demo/program.pid" &
program_pid=$!
for _ in $(seq 1 100); do [[ -s "$demo/program.pid" ]] && break; sleep 0.05; done
# The program itself first, then its session bus, then the service.
pids=("$(cat "$demo/program.pid" 2>/dev/null || echo "$program_pid")" "$program_pid" "${pids[@]}")

if [[ -n "${SC_RUN_SCREENSHOT:-}" ]]; then
  # The page has loaded well within this time on an idle machine.
  for _ in $(seq 1 16); do sleep 0.5; kill -0 "$program_pid" 2>/dev/null || break; done
  if kill -0 "$program_pid" 2>/dev/null && import -display "$DISPLAY" -window root "$SC_RUN_SCREENSHOT" 2>/dev/null; then
    echo "Screenshot: $SC_RUN_SCREENSHOT"
  fi
fi
echo "Running; Ctrl-C stops it."
set +e
wait "$program_pid"
code=$?
set -e
echo "The program ended with code $code"
