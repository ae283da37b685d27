#!/usr/bin/env bash
# Runs the desktop program against the loopback test service as its server,
# with a demo account; everything the demo writes stays under its folders:
#
#   ./tools/run.sh [demo folder]        (default: demo/computer-1)
#
# On a fresh machine it first installs what building and running need and
# builds Release. The demo folder is one computer: the program gets its own
# home (whose "Сорелинд облако" is the proposed sync folder), local data,
# configuration, cache, runtime and temporary folders, session bus and keyring
# there, so the user's real files and keyring are never touched. It is named
# after the folder (the COMPUTERNAME variable, which the program prefers to
# the host name), so demo/computer-1 and demo/computer-2 are told apart.
#
# The service keeps its accounts, states, objects and port in demo/service, so
# a later run finds the same account, devices and files at the same address.
# It is shared: a second computer started with another folder
# (./tools/run.sh demo/computer-2) uses the running service, each run
# registers itself in demo/service/runs, and the last run to end stops it.
# A service of the same data folder started outside this command (by hand,
# sc_loopback_service --data demo/service) is used as it is and left running;
# only another program on the kept port keeps the run from starting. The
# account printed is the one the service in use names (the demo account,
# unless one started by hand was given another).
# Without a display it runs on a virtual one and writes a screenshot of the
# window into the demo folder. Ctrl-C (or the program's own exit) ends the
# program, its session bus and keyring; nothing of them is left running. A
# second start for a computer whose run goes on brings its window back and
# ends.
#
# SC_RUN_BUILD_DIR: use the programs of this build folder and build nothing.
# SC_RUN_PROGRAM: the program to run (default: the build's sorelind-desktop).
# SC_DEMO_SERVICE: the service's data folder (default demo/service).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
demo=${1:-"$root/demo/computer-1"}
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
service_data=${SC_DEMO_SERVICE:-"$root/demo/service"}
mkdir -p "$service_data"
service_data=$(cd "$service_data" && pwd)

if [[ -z "${SC_RUN_BUILD_DIR:-}" ]]; then
  "$root/tools/setup-debian.sh"
  build="$root/build/release"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSC_BUILD_TESTS=OFF >/dev/null
  # The compiler's output goes to a log: the terminal shows it only when the
  # build fails.
  echo "Building the program and the demo service (log: $build/build.log)"
  if ! cmake --build "$build" -j "$(nproc)" --target sorelind-desktop sc_loopback_service \
      > "$build/build.log" 2>&1; then
    tail -n 60 "$build/build.log" >&2
    echo "The build failed; the whole log is $build/build.log" >&2
    exit 1
  fi
else
  build=$SC_RUN_BUILD_DIR
fi
program=${SC_RUN_PROGRAM:-"$build/desktop/src/program/sorelind-desktop"}
service="$build/testing/sc_loopback_service"
for file in "$program" "$service"; do
  if [[ ! -x "$file" ]]; then
    echo "$file is not built" >&2
    exit 1
  fi
done

# --- small helpers over /proc ---------------------------------------------------------

# Sets `fields` to the fields of /proc/<pid>/stat after the command name: the
# state first (field 3), the process group third (field 5), the start time
# twentieth (field 22), which tells a process from a later one with the same
# id. Fails when there is no such process.
stat_fields() {
  local line
  { read -r line < "/proc/$1/stat"; } 2>/dev/null || return 1
  # shellcheck disable=SC2206
  fields=(${line##*) })
}

start_time() {
  local fields
  stat_fields "$1" || return 1
  echo "${fields[19]}"
}

# Whether the process `$1` that started at `$2` is still running (not ended,
# not a zombie).
running() {
  local fields
  [[ -n "$1" && -n "$2" ]] && stat_fields "$1" && [[ "${fields[0]}" != Z && "${fields[19]}" == "$2" ]]
}

# Whether our child `$1` is still running (an ended child stays a zombie
# until it is waited for).
alive() {
  local fields
  stat_fields "$1" && [[ "${fields[0]}" != Z ]]
}

# Whether a process of the group `$1` is still running.
group_running() {
  local stat fields
  for stat in /proc/[0-9]*; do
    stat_fields "${stat#/proc/}" || continue
    [[ "${fields[2]}" == "$1" && "${fields[0]}" != Z ]] && return 0
  done
  return 1
}

# Ends the process group led by our child `$1` (started with setsid): TERM,
# then KILL for what is left after 5 s. With "leader first", the leader
# alone is asked first and the rest get 2 s to end on their own: the
# services a session bus started end when their bus does, without
# reporting the end of their own helper processes as a failure.
stop_group() {
  local leader=$1 order=${2:-}
  [[ -n "$leader" ]] || return 0
  if [[ "$order" == "leader first" ]]; then
    kill -TERM "$leader" 2>/dev/null || true
    for _ in $(seq 1 20); do
      group_running "$leader" || break
      sleep 0.1
    done
  fi
  kill -TERM -- "-$leader" 2>/dev/null || true
  for _ in $(seq 1 50); do
    group_running "$leader" || break
    sleep 0.1
  done
  kill -KILL -- "-$leader" 2>/dev/null || true
  wait "$leader" 2>/dev/null || true
}

# Messages of the demo's private session that say nothing about the program:
# the bus cannot raise its file limit, it starts services on request (the
# accessibility bus among them), the accessibility registry announces itself,
# the keyring notes an item it already knew, and there is no system bus in
# the demo (nor, often, on a test machine).
# Anything else, errors included, reaches the terminal.
noise=(
  -e 'dbus-daemon\[[0-9]+\]: .*Failed to set fd limit'
  -e 'dbus-daemon\[[0-9]+\]: .*(Activating service name=|Successfully activated service )'
  -e '^SpiRegistry daemon is running with well-known name'
  -e 'gnome-keyring-daemon:[0-9]+\): WARNING \*\*: .*asked to register item .*, but it.s already registered'
  -e '[Ss]ystem bus.*(No such file or directory|not found|[Cc]ould not connect)'
  -e 'system_bus_socket.*(No such file or directory|[Cc]ould not connect)'
)
exec 3> >(trap '' INT TERM HUP; exec grep --line-buffered -v -E "${noise[@]}" >&2)
filter_pid=$!
filter_started=$(start_time "$filter_pid" || true)

# The demo computer's own folders and name, for its program and everything
# around it. The user's display stays reachable once HOME and
# XDG_RUNTIME_DIR move.
name=$(basename "$demo")
enter_demo_environment() {
  if [[ -n "${DISPLAY:-}" && -z "${XAUTHORITY:-}" && -f "$HOME/.Xauthority" ]]; then
    export XAUTHORITY="$HOME/.Xauthority"
  fi
  if [[ -n "${WAYLAND_DISPLAY:-}" && "$WAYLAND_DISPLAY" != /* ]]; then
    export WAYLAND_DISPLAY="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/$WAYLAND_DISPLAY"
  fi
  export HOME="$demo/home" XDG_DATA_HOME="$demo/data" XDG_CONFIG_HOME="$demo/config" XDG_CACHE_HOME="$demo/cache"
  export XDG_STATE_HOME="$demo/state" XDG_RUNTIME_DIR="$demo/run" TMPDIR="$demo/tmp"
  export COMPUTERNAME="$name" NO_AT_BRIDGE=1
  unset DBUS_SESSION_BUS_ADDRESS
}

# One run per demo folder: two programs on one keyring and data folder would
# be one computer started twice. The lock goes with this shell; no child
# keeps it. A second start for a computer whose run goes on hands over to
# its program, on that computer's session bus and display: the program shows
# its window and this start ends.
exec {demo_lock}>"$demo/lock"
if ! flock -n "$demo_lock"; then
  exec {demo_lock}>&-
  if [[ ! -S "$demo/run/bus" ]]; then
    echo "$demo is still starting in another run" >&2
    exit 1
  fi
  echo "The program of $name is running: showing its window"
  enter_demo_environment
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  if [[ -s "$XDG_RUNTIME_DIR/display" ]]; then
    export DISPLAY=":$(tr -dc 0-9 < "$XDG_RUNTIME_DIR/display")" XAUTHORITY="$XDG_RUNTIME_DIR/Xauthority"
  fi
  exec 3>&-
  exec "$program"
fi
# What the last run of this computer left behind that names its display and bus.
rm -f "$demo/run/display" "$demo/run/bus" "$demo/run/bus-address" "$demo/program.pid"

# --- the shared demo service ----------------------------------------------------------

runs="$service_data/runs"
service_out="$service_data/service.out"
service_pid_file="$service_data/service.pid"
# Held by the service of this data folder for as long as it lives (whoever
# started it), and naming its address, key and account once it listens.
service_running_file="$service_data/running"
# The account a service this command starts creates; the one printed
# (email, password) is read from the service in use.
demo_email="demo@example.org" demo_password="demo-password"
email="" password=""
joined=""
exec {service_lock}>"$service_data/lock"

forget_ended_runs() {
  local file started
  for file in "$runs"/*; do
    [[ -e "$file" ]] || continue
    started=$(cat "$file" 2>/dev/null || true)
    running "${file##*/}" "$started" || rm -f "$file"
  done
}

# Whether a service of this data folder runs, started by this command or
# not: it holds the lock of the folder's "running" file.
folder_service_runs() {
  local fd held=""
  [[ -f "$service_running_file" ]] || return 1
  { exec {fd}<"$service_running_file"; } 2>/dev/null || return 1
  flock -n "$fd" || held=1
  exec {fd}<&-
  [[ -n "$held" ]]
}

# Whether 127.0.0.1:<port> answers as the demo service does.
answers() {
  local status
  status=$(
    exec 2>/dev/null
    exec {http}<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf 'GET /v1/config HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&"$http"
    read -r -t 60 line <&"$http" && printf '%s' "$line"
  ) || return 1
  [[ "$status" == "HTTP/1.1 200 OK"* ]]
}

# Sets url, key, email and password from the lines a service printed (its
# output, or its "running" file).
read_service_lines() {
  url=$(sed -n 's/^base_url=//p' "$1" 2>/dev/null || true)
  key=$(sed -n 's/^service_key=//p' "$1" 2>/dev/null || true)
  email=$(sed -n 's/^email=//p' "$1" 2>/dev/null || true)
  password=$(sed -n 's/^password=//p' "$1" 2>/dev/null || true)
}

# Takes the running service of this data folder that this command did not
# start (started by hand): its address, key and account are in its "running"
# file once it listens. Fails when it ended before it listened; ends the run,
# saying what to do, when it does not answer at the folder's kept port.
use_outside_service() {
  local pid kept
  for _ in $(seq 1 1200); do
    read_service_lines "$service_running_file"
    [[ -n "$url" && -n "$key" && -n "$email" && -n "$password" ]] && break
    folder_service_runs || return 1
    sleep 0.05
  done
  pid=$(sed -n 's/^pid=//p' "$service_running_file" 2>/dev/null || true)
  kept=$(cat "$service_data/port" 2>/dev/null || true)
  if [[ -z "$url" || "$url" != "http://127.0.0.1:$kept" ]] || ! answers "$kept"; then
    echo "a demo service of $service_data runs${pid:+ (process $pid)} but does not answer at its kept port" \
      "127.0.0.1:$kept; end it and start again" >&2
    exit 1
  fi
}

# Registers this run with the service, starting the service when none runs.
join_service() {
  local pid="" started="" account
  flock -w 60 "$service_lock"
  mkdir -p "$runs"
  forget_ended_runs
  if [[ -f "$service_pid_file" ]]; then read -r pid started < "$service_pid_file" || true; fi
  if running "$pid" "$started"; then
    read_service_lines "$service_out"
    echo "Using the demo service at $url, already running for another computer"
  elif folder_service_runs && use_outside_service; then
    # What a service of this command that has ended left behind.
    rm -f "$service_out" "$service_pid_file"
    echo "Using the demo service at $url, started outside the run command; it is left running"
  else
    rm -f "$service_out" "$service_pid_file"
    mkdir -p "$service_data/tmp"
    TMPDIR="$service_data/tmp" setsid "$service" --data "$service_data" "$demo_email" "$demo_password" </dev/null >"$service_out" \
      2>>"$service_data/service.log" {service_lock}>&- {demo_lock}>&- 3>&- &
    pid=$!
    for _ in $(seq 1 1200); do
      grep -q '^account=' "$service_out" 2>/dev/null && break
      alive "$pid" || break
      sleep 0.05
    done
    if ! grep -q '^account=' "$service_out" 2>/dev/null; then
      echo "the demo service did not start:" >&2
      tail -3 "$service_data/service.log" >&2
      exit 1
    fi
    echo "$pid $(start_time "$pid")" > "$service_pid_file"
    read_service_lines "$service_out"
    account=$(sed -n 's/^account=//p' "$service_out")
    echo "Demo service at $url (account $account)"
  fi
  start_time $$ > "$runs/$$"
  joined=1
  flock -u "$service_lock"
}

# Unregisters this run; the last run to leave stops the service this command
# started, which saves its state as it ends. A service started outside it
# runs on. Prints what became of the service.
leave_service() {
  local pid="" started="" left
  [[ -n "$joined" ]] || return 0
  joined=""
  flock -w 60 "$service_lock" || true
  rm -f "$runs/$$"
  forget_ended_runs
  if [[ -f "$service_pid_file" ]]; then read -r pid started < "$service_pid_file" || true; fi
  left=$(find "$runs" -mindepth 1 -maxdepth 1 | wc -l)
  if ! running "$pid" "$started"; then
    if folder_service_runs; then
      service_fate="the demo service started outside the run command runs on"
    else
      service_fate="the demo service was not running"
    fi
  elif [[ "$left" -gt 0 ]]; then
    service_fate="the demo service runs on for the other computer"
  else
    kill -TERM "$pid" 2>/dev/null || true
    # It saves its state as it ends; a loaded machine may take a while.
    for _ in $(seq 1 600); do
      running "$pid" "$started" || break
      sleep 0.1
    done
    wait "$pid" 2>/dev/null || true
    rm -f "$service_pid_file"
    service_fate="the demo service has stopped"
  fi
  flock -u "$service_lock"
}

# --- the end of the run -------------------------------------------------------------

program_pid="" keyring_pid="" bus_pid="" xvfb_pid="" service_fate="" finished=""

finish() {
  local how=$1 code=$2
  [[ -z "$finished" ]] || return 0
  finished=1
  trap '' INT TERM HUP  # a second Ctrl-C does not cut the clean-up short
  stop_group "$program_pid"
  stop_group "$keyring_pid"
  stop_group "$bus_pid" "leader first"
  stop_group "$xvfb_pid"
  rm -f "$demo/program.pid" "$demo/run/display"
  # The filter ends once the last writer is gone; a writer that outlived
  # its group does not keep this run from ending.
  exec 3>&-
  for _ in $(seq 1 20); do
    running "$filter_pid" "$filter_started" || break
    sleep 0.1
  done
  kill -KILL "$filter_pid" 2>/dev/null || true
  wait "$filter_pid" 2>/dev/null || true
  leave_service
  case "$how" in
    interrupted)
      [[ -t 1 ]] && echo  # after the terminal's ^C
      echo "Stopped $name: its program, session bus and keyring have ended${service_fate:+; $service_fate}." ;;
    ended) echo "The program of $name ended with code $code; its session bus and keyring have ended${service_fate:+; $service_fate}." ;;
    failed) echo "$name did not start${service_fate:+; $service_fate}." >&2 ;;
  esac
  exit "$code"
}
trap 'finish interrupted 130' INT TERM HUP
trap 'finish failed 1' EXIT

join_service
echo "Demo account: e-mail $email, password $password"

# --- the demo computer's own folders --------------------------------------------------

enter_demo_environment
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
data_dir="$XDG_DATA_HOME/com.mirvandel.SorelindCloud"
mkdir -p "$data_dir"
printf '{"server_url":"%s","service_key":"%s"}\n' "$url" "$key" > "$data_dir/server.json"
echo "Computer $name: data in $data_dir; sync folder proposed in $HOME/Сорелинд облако"

# Its desktop entry and icon, in the demo's own data folder only.
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_DATA_HOME/icons/hicolor/scalable/apps"
cp "$root/desktop/src/program/resources/com.mirvandel.SorelindCloud.svg" "$XDG_DATA_HOME/icons/hicolor/scalable/apps/"
printf '[Desktop Entry]\nType=Application\nName=Сорелинд облако\nExec="%s" "%s"\nIcon=com.mirvandel.SorelindCloud\nStartupWMClass=com.mirvandel.SorelindCloud\nTerminal=false\nCategories=Network;FileTransfer;\n' \
  "$root/tools/run.sh" "$demo" > "$XDG_DATA_HOME/applications/com.mirvandel.SorelindCloud.desktop"

# Every process below starts in a process group of its own (setsid), so
# Ctrl-C reaches only this script, which then ends them in order.

# A virtual display when there is none, with its own authority file.
screenshot=""
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  cookie=$(mcookie)
  rm -f "$XDG_RUNTIME_DIR/xvfb-auth" "$XDG_RUNTIME_DIR/Xauthority" "$XDG_RUNTIME_DIR/display"
  : > "$XDG_RUNTIME_DIR/xvfb-auth"
  : > "$XDG_RUNTIME_DIR/Xauthority"
  # The server takes every cookie of its file, whatever display it names.
  xauth -q -f "$XDG_RUNTIME_DIR/xvfb-auth" add :0 . "$cookie"
  setsid Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp -auth "$XDG_RUNTIME_DIR/xvfb-auth" \
    4>"$XDG_RUNTIME_DIR/display" </dev/null >"$XDG_RUNTIME_DIR/xvfb.log" 2>&1 {service_lock}>&- {demo_lock}>&- 3>&- &
  xvfb_pid=$!
  for _ in $(seq 1 1200); do
    [[ -s "$XDG_RUNTIME_DIR/display" ]] && break
    alive "$xvfb_pid" || break
    sleep 0.05
  done
  if [[ ! -s "$XDG_RUNTIME_DIR/display" ]]; then
    echo "the virtual display did not start:" >&2
    tail -5 "$XDG_RUNTIME_DIR/xvfb.log" >&2
    exit 1
  fi
  export DISPLAY=":$(tr -dc 0-9 < "$XDG_RUNTIME_DIR/display")" XAUTHORITY="$XDG_RUNTIME_DIR/Xauthority"
  xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"
  unset cookie
  screenshot="$demo/screenshot.png"
  echo "No display: running on a virtual one ($DISPLAY); the screenshot goes to $screenshot"
fi

# The computer's own session bus, at the usual place in its runtime folder.
rm -f "$XDG_RUNTIME_DIR/bus" "$XDG_RUNTIME_DIR/bus-address"
setsid dbus-daemon --session --nofork --address="unix:path=$XDG_RUNTIME_DIR/bus" --print-address=4 \
  4>"$XDG_RUNTIME_DIR/bus-address" </dev/null >&3 2>&3 {service_lock}>&- {demo_lock}>&- &
bus_pid=$!
for _ in $(seq 1 1200); do
  [[ -s "$XDG_RUNTIME_DIR/bus-address" ]] && break
  alive "$bus_pid" || break
  sleep 0.05
done
if [[ ! -s "$XDG_RUNTIME_DIR/bus-address" ]]; then
  echo "the session bus did not start" >&2
  exit 1
fi
DBUS_SESSION_BUS_ADDRESS=$(head -1 "$XDG_RUNTIME_DIR/bus-address")
export DBUS_SESSION_BUS_ADDRESS

# Its keyring (kept in its data folder), unlocked, offering the Secret Service.
printf 'demo-keyring' | setsid gnome-keyring-daemon --foreground --unlock --components=secrets \
  >/dev/null 2>&3 {service_lock}>&- {demo_lock}>&- &
keyring_pid=$!
keyring_up=""
for _ in $(seq 1 1200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
       string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    keyring_up=1
    break
  fi
  alive "$keyring_pid" || break
  sleep 0.05
done
if [[ -z "$keyring_up" ]]; then
  echo "the keyring did not start" >&2
  exit 1
fi

setsid "$program" </dev/null 2>&3 {service_lock}>&- {demo_lock}>&- &
program_pid=$!
echo "$program_pid" > "$demo/program.pid"

if [[ -n "$screenshot" ]]; then
  # The page has loaded well within this time on an idle machine.
  for _ in $(seq 1 16); do
    sleep 0.5
    alive "$program_pid" || break
  done
  if alive "$program_pid" && import -display "$DISPLAY" -window root "$screenshot" 2>/dev/null; then
    echo "Screenshot: $screenshot"
  fi
fi
echo "Running; Ctrl-C stops it."
set +e
wait "$program_pid"
code=$?
set -e
finish ended "$code"
