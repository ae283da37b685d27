#!/usr/bin/env bash
# What the desktop program costs at rest: the demo service and the real
# program (real shell and page, in WebKitGTK on a virtual display) with a
# signed-in account whose files are all protected, nothing changing. Over a
# window of idle time it reads the processor time of the program, of its
# WebKit web and network processes, of the demo service and of the virtual
# display, first with the window shown on the files tab, then with it
# closed to the tray, then (window still closed) offline: the demo service
# is stopped, and minutes 6 to 9 of the spell are measured, past the first
# five-minute walk; the service is started again after. It prints them as
# percent of one core.
#
#   tools/idle-cost.sh [file count...]        (default: 4000 50000)
#
# Each file count gets its own prepared account under the work folder: the
# files are made in the proposed sync folder, the program signs in, sets up
# (reserve on /dev/shm when offered) and uploads them through its own
# passes; later runs reuse the account and only sign in again. Preparing
# 50,000 files takes some minutes.
#
# SC_IDLE_BUILD_DIR  programs of this build folder (default: build/idle-cost,
#                    configured Release with the test host and built here)
# SC_IDLE_WORK       where the prepared accounts stay (default: <build>/idle-work)
# SC_IDLE_SECONDS    the measuring window (default 60)
# SC_IDLE_SETTLE     seconds between ready and measuring (default 15)
# SC_IDLE_PROFILE    "perf": also record `perf record -g` of each process over
#                    the shown window into the work folder
# SC_IDLE_OFFLINE    "0": no offline window (it adds 9 minutes per file count)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(4000 50000)
seconds=${SC_IDLE_SECONDS:-60}
settle=${SC_IDLE_SETTLE:-15}
offline=${SC_IDLE_OFFLINE:-1}
# The offline window: from 6 to 9 minutes after the service stopped.
offline_from=360
offline_seconds=180

if [[ -z "${SC_IDLE_BUILD_DIR:-}" ]]; then
  build="$root/build/idle-cost"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSC_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target sc_program_real_host sc_loopback_service
else
  build=$(cd "$SC_IDLE_BUILD_DIR" && pwd)
fi
host="$build/desktop/src/program/sc_program_real_host"
service="$build/testing/sc_loopback_service"
[[ -x "$host" && -x "$service" ]] || { echo "the programs are not built in $build" >&2; exit 1; }
work=${SC_IDLE_WORK:-"$build/idle-work"}
mkdir -p "$work"
work=$(cd "$work" && pwd)
hz=$(getconf CLK_TCK)

# Everything started here is in this list, ended by id on the way out.
started=()
stop_all() {
  for pid in "${started[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  started=()
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# cpu_ticks <pid>: user + system time of the process so far, in clock ticks.
cpu_ticks() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  stat=${stat##*) }  # past the command name, which may hold spaces
  read -r -a fields <<< "$stat"
  echo $(( fields[11] + fields[12] ))
}

# descendants <pid>: every process below it.
descendants() {
  local parent=$1 pid ppid
  for stat in /proc/[0-9]*/stat; do
    pid=${stat#/proc/}; pid=${pid%/stat}
    ppid=$(awk '{ sub(/^.*\) /, ""); print $2 }' "$stat" 2>/dev/null) || continue
    if [[ "$ppid" == "$parent" ]]; then echo "$pid"; descendants "$pid"; fi
  done
}

# named_below <pid> <command name>: the first descendant with that name.
named_below() {
  local pid
  for pid in $(descendants "$1"); do
    [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == "$2"* ]] && { echo "$pid"; return; }
  done
  echo ""
}

# The page script that signs in (and sets up a new account), waits until
# every file is protected and reports; the page is left to itself then.
driver_script() {
  local count=$1
  cat <<EOF
(async () => {
  const bridge = window.sorelindBridge;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const model = () => bridge.invoke('model', {});
  const until = async (what, test) => {
    for (;;) {
      const m = await model();
      if (test(m)) return m;
      if (m.error !== '' && !m.busy && m.step < 4) throw new Error(what + ': ' + m.error);
      await sleep(200);
    }
  };
  try {
    await bridge.invoke('login', {email: 'demo@example.org', password: 'demo-password', transfer: false});
    let m = await until('sign-in', (v) => v.step >= 1 && !v.busy);
    if (m.step === 1) {
      const disk = m.disks.find((d) => d.path === '/dev/shm') || m.disks[0];
      await bridge.invoke('choose', {action: 'listed_disk', code: disk.path});
      await until('reserve', (v) => v.step >= 2);
      await bridge.invoke('choose', {action: 'default_folder'});
      await until('folder', (v) => v.step >= 3);
      await bridge.invoke('act', {action: 'finish_saved'});
      await until('finish', (v) => v.step === 4);
    }
    for (;;) {
      m = await model();
      if (m.step === 4 && m.status === 'protected' && m.pending === 0 && m.file_count >= $count) break;
      await sleep(1000);
    }
    window.scTestResult = JSON.stringify({ready: true, files: m.file_count, disk: m.disk});
  } catch (error) {
    window.scTestResult = JSON.stringify({failure: String(error)});
  }
})();
EOF
}

# make_files <folder> <count>: small files of differing sizes, 100 a folder.
make_files() {
  python3 - "$1" "$2" <<'EOF'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    sub = os.path.join(folder, "d%03d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%05d.txt" % i), "w") as f:
        f.write(("file %d " % i) * (1 + i % 7))
EOF
}

# start_service <prepared folder>: the demo service over the folder's data.
start_service() {
  local prepared=$1
  mkdir -p "$prepared/service"
  setsid "$service" --data "$prepared/service" demo@example.org demo-password > "$prepared/service.out" 2>&1 &
  service_pid=$!
  started+=("$service_pid")
  for _ in $(seq 1 600); do grep -q '^account=' "$prepared/service.out" 2>/dev/null && break; sleep 0.05; done
  url=$(sed -n 's/^base_url=//p' "$prepared/service.out")
  key=$(sed -n 's/^service_key=//p' "$prepared/service.out")
  [[ -n "$url" && -n "$key" ]] || { echo "the demo service did not start" >&2; exit 1; }
}

# stop_service: ends the demo service started last, and waits for its end.
stop_service() {
  kill -TERM -- "-$service_pid" 2>/dev/null || kill -TERM "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  local kept=() pid
  for pid in "${started[@]}"; do [[ "$pid" == "$service_pid" ]] || kept+=("$pid"); done
  started=("${kept[@]}")
  service_pid=""
}

# start_program <prepared folder> <count> <log>: a virtual display and the
# host on it with its own session bus and keyring; waits for the driver's
# result (an account set up once stays in the folder's keyring and data).
start_program() {
  local prepared=$1 count=$2 log=$3 home="$1/home"
  mkdir -p "$home/data/com.mirvandel.SorelindCloud" "$home/run"
  chmod 700 "$home/run"
  printf '{"server_url":"%s","service_key":"%s"}\n' "$url" "$key" > "$home/data/com.mirvandel.SorelindCloud/server.json"
  driver_script "$count" > "$prepared/driver.js"
  rm -f "$prepared/display" "$prepared/host.pid" "$prepared/control" "$log"
  mkfifo "$prepared/control"
  setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3> "$prepared/display" 2>/dev/null &
  xvfb_pid=$!
  started+=("$xvfb_pid")
  for _ in $(seq 1 200); do [[ -s "$prepared/display" ]] && break; sleep 0.05; done
  [[ -s "$prepared/display" ]] || { echo "Xvfb did not start" >&2; exit 1; }
  env DISPLAY=":$(cat "$prepared/display")" HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" NO_AT_BRIDGE=1 GTK_A11Y=none \
    GSETTINGS_BACKEND=memory GTK_USE_PORTAL=0 SC_TEST_SCRIPT="$prepared/driver.js" SC_TEST_STAY=1 \
    SC_TEST_CONTROL="$prepared/control" \
    setsid dbus-run-session -- bash -c '
      printf "idle-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
      echo $$ > "$1"
      exec "$0"' "$host" "$prepared/host.pid" > "$log" 2>&1 &
  session_pid=$!
  started+=("$session_pid")
  local waited=0
  until grep -q '^RESULT ' "$log" 2>/dev/null; do
    kill -0 "$session_pid" 2>/dev/null || { echo "the program ended:" >&2; tail -20 "$log" >&2; exit 1; }
    sleep 1
    waited=$((waited + 1))
    (( waited % 60 == 0 )) && echo "  ... $waited s"
  done
  if grep '^RESULT ' "$log" | grep -q failure; then echo "the driver failed: $(grep '^RESULT ' "$log")" >&2; exit 1; fi
  host_pid=$(cat "$prepared/host.pid")
}

prepare() {
  local count=$1 prepared="$work/files-$1"
  [[ -e "$prepared/ready" ]] && return 0
  echo "Preparing an account with $count files in $prepared"
  rm -rf "$prepared"
  mkdir -p "$prepared/home/Сорелинд облако"
  make_files "$prepared/home/Сорелинд облако" "$count"
  start_service "$prepared"
  local began=$SECONDS
  start_program "$prepared" "$count" "$prepared/prepare.log"
  echo "  set up and uploaded in $((SECONDS - began)) s: $(grep '^RESULT ' "$prepared/prepare.log")"
  stop_all
  touch "$prepared/ready"
}

# measure <label> <file> [seconds]: processor time of each process over the
# window (default $seconds), as percent of one core, appended to the file as
# "label process percent". A process that is not running counts 0.
measure() {
  local label=$1 out=$2 seconds=${3:-$seconds}
  local names=(program web network service display)
  local pids=("$host_pid" "$(named_below "$host_pid" WebKitWebProces)" "$(named_below "$host_pid" WebKitNetworkPr)"
              "$service_pid" "$xvfb_pid")
  local before=() after=() i
  for i in "${!pids[@]}"; do before[i]=$( [[ -n "${pids[i]}" ]] && cpu_ticks "${pids[i]}" || echo 0); done
  local t0 t1
  t0=$(date +%s.%N)
  local profilers=()
  if [[ "${SC_IDLE_PROFILE:-}" == perf && "$label" == shown ]]; then
    for i in 0 1 3; do
      perf record -g -o "$prepared/perf-${names[i]}.data" -p "${pids[i]}" -- sleep "$seconds" >/dev/null 2>&1 &
      profilers+=($!)
    done
  fi
  sleep "$seconds"
  for i in "${profilers[@]}"; do wait "$i" 2>/dev/null || true; done
  t1=$(date +%s.%N)
  for i in "${!pids[@]}"; do after[i]=$( [[ -n "${pids[i]}" ]] && cpu_ticks "${pids[i]}" || echo 0); done
  for i in "${!pids[@]}"; do
    python3 -c 'import sys; b,a,hz,t0,t1=map(float,sys.argv[1:]); print("%.2f" % (100*(a-b)/hz/(t1-t0)))' \
      "${before[i]}" "${after[i]}" "$hz" "$t0" "$t1" | sed "s/^/$label ${names[i]} /" >> "$out"
  done
}

results="$work/results.txt"
: > "$results"
for count in "${counts[@]}"; do
  prepare "$count"
  prepared="$work/files-$count"
  start_service "$prepared"
  start_program "$prepared" "$count" "$prepared/measure.log"
  echo "$count files: signed in, all protected; settling $settle s"
  sleep "$settle"
  out="$prepared/figures.txt"
  : > "$out"
  measure shown "$out"
  echo hide > "$prepared/control"
  sleep 5
  grep -q '^WINDOW hidden' "$prepared/measure.log" || echo "the window did not hide" >&2
  measure hidden "$out"
  if [[ "$offline" != 0 ]]; then
    stop_service
    stopped=$SECONDS
    echo "$count files: demo service stopped; measuring minutes $((offline_from / 60))-$(((offline_from + offline_seconds) / 60)) offline"
    (( SECONDS - stopped < offline_from )) && sleep $((offline_from - (SECONDS - stopped)))
    measure offline "$out" "$offline_seconds"
    kill -0 "$host_pid" 2>/dev/null || { echo "the program ended while offline:" >&2; tail -20 "$prepared/measure.log" >&2; exit 1; }
    start_service "$prepared"
  fi
  stop_all
  # The reserve the set-up placed on /dev/shm stays for the next run.
  awk -v n="$count" '{ printf "%6s files  %-7s %-8s %6s %%\n", n, $1, $2, $3 }' "$out" | tee -a "$results"
done
echo
echo "Percent of one core over $seconds s, offline over minutes $((offline_from / 60))-$(((offline_from + offline_seconds) / 60)) of the spell"
echo "(program + web process: target 3 % shown, 1 % hidden and offline; service: 2 %):"
python3 - "$results" <<'EOF'
import collections, sys
rows = collections.OrderedDict()
for line in open(sys.argv[1]):
    parts = line.split()
    count, window, name, value = parts[0], parts[2], parts[3], float(parts[4])
    rows.setdefault((count, window), {})[name] = value
for (count, window), v in rows.items():
    both = v.get("program", 0) + v.get("web", 0)
    print("%6s files, window %-7s  program %5.2f  web %5.2f  (together %5.2f)  network %5.2f  service %5.2f  display %5.2f"
          % (count, window, v.get("program", 0), v.get("web", 0), both, v.get("network", 0), v.get("service", 0),
             v.get("display", 0)))
EOF
