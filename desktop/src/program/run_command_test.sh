#!/usr/bin/env bash
# The run command as a newcomer meets it, headless, with the whole demo
# (computers and service) under one throw-away root:
#   1. a stand-in program: the demo session's known noise is kept from the
#      terminal while a real error reaches it; the program ends by itself, the
#      run ends with it, names the computer after its folder and stops the
#      service it started; another program on the kept port is named and
#      nothing starts; the service stopped under a running computer and
#      started again by hand is used by a later run, every run leaves it
#      running, and a second service on its data folder is refused; a
#      service started by hand on a fresh folder as the README types it
#      makes its "running" file its user's alone, even over a file left
#      readable to all, and the account the run command prints signs in;
#   2. computer-1 is set up as a newcomer sets it up and sees computer-2's
#      pairing request under computer-2's name; the service came back on the
#      port it kept and names computer-1's device "computer-1"; computer-1's
#      program ends by itself while computer-2 keeps the service running;
#   3. the service is restarted under computer-2 and comes back on the same
#      port; a second start of computer-2 hands over to its program; Ctrl-C
#      ends each computer with a clean last line, the last one stops the
#      service, and no process of the demo is left;
#   4. nothing was written outside the demo: the user's home, /tmp, /var/tmp,
#      /dev/shm and /run/user are left empty and no mount holds a reserve
#      folder of the demo's account outside it.
# It runs in a mount and network namespace of its own (private temporary
# folders, a loopback of its own), the demo as an ordinary user. What the
# demo runs is staged inside the namespace where that user reaches it, so
# the checkout and its build may lie anywhere: in root's home, in a private
# folder, under /tmp.
#   run_command_test.sh <build folder> [artefact folder]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=$(cd "$1" && pwd)
artefacts=${2:-}
nobody=65534

if [[ -z "${SC_RUN_TEST_TOP:-}" ]]; then
  # The demo's root lies on a disk, as a user's home does (the reserve is
  # offered on the home's disk, never in memory): in the build folder, or in
  # /var/tmp when the build folder is in memory. The namespace binds it into
  # the stage, so the demo's user need not reach it here.
  base=$build
  case "$(stat -f -c %T "$build")" in tmpfs | ramfs) base=/var/tmp ;; esac
  top=$(mktemp -d "$base/run-command-test.XXXXXX")
  trap 'rm -rf "$top"' EXIT
  mkdir "$top/stage" "$top/top"
  if [[ $(id -u) -eq 0 ]]; then
    namespace=(unshare --mount --net)
    chown "$nobody:$nobody" "$top/top"
    user=drop
  else
    namespace=(unshare --user --map-root-user --mount --net)
    user=keep
  fi
  if ! "${namespace[@]}" true 2>/dev/null; then
    echo "skipped: this machine allows no mount and network namespace (${namespace[*]})"
    exit 77
  fi
  status=0
  SC_RUN_TEST_TOP=$top SC_RUN_TEST_USER=$user "${namespace[@]}" "$0" "$@" || status=$?
  # The artefact folder is in the build folder, which the namespace may hide:
  # the window's screenshot is kept from here.
  screenshot="$top/top/demo/computer-2/screenshot.png"
  if [[ -n "$artefacts" && -s "$screenshot" ]]; then
    mkdir -p "$artefacts" && cp "$screenshot" "$artefacts/run-command.png"
  fi
  exit "$status"
fi

# --- inside the namespace -------------------------------------------------------------
host_top=$SC_RUN_TEST_TOP
user=$SC_RUN_TEST_USER
unset SC_RUN_TEST_TOP SC_RUN_TEST_USER
own_session=$(cut -d' ' -f6 < "/proc/$$/stat")
mount --make-rprivate /

# The stage: a file system of the namespace's own holding copies of what the
# demo runs (the run command and the tools beside it, the program's icon and
# page scripts, the demo service and the real program), readable by everyone
# and read-only, with the demo's root bound into it. It is filled where the
# checkout is still in sight and then moved to /mnt, which every user can
# reach and which the namespace does not replace; its folder is named after
# the demo's root, so a run of this test from another build never shares its
# paths.
stage_point=""
for point in /mnt /media /srv; do
  if [[ -d "$point" && ! -L "$point" ]]; then stage_point=$point; break; fi
done
[[ -n "$stage_point" ]] || { echo "FAILED: no /mnt, /media or /srv to hold the stage" >&2; exit 1; }
stage="$host_top/stage"
mount -t tmpfs -o mode=755 tmpfs "$stage"
staged="$stage/${host_top##*/}"
mkdir -p "$staged/project/desktop/src/program" "$staged/build/testing" "$staged/build/desktop/src/program" \
  "$staged/top"
cp -R "$root/tools" "$staged/project/"
cp -R "$here/resources" "$here/real_program_scripts" "$staged/project/desktop/src/program/"
cp "$build/testing/sc_loopback_service" "$staged/build/testing/"
cp "$build/desktop/src/program/sc_program_real_host" "$staged/build/desktop/src/program/"
chmod -R a+rX,go-w "$stage"
mount --bind "$host_top/top" "$staged/top"
# In a user namespace the tmpfs itself may not be remounted read-only, only
# its mount; and mount(8) must not try to note the move in /run/mount/utab
# (-n), or it reports as failed a move that was made.
mount -o remount,bind,ro "$stage"
mount -n --move "$stage" "$stage_point"
staged="$stage_point/${host_top##*/}"
root="$staged/project"
here="$root/desktop/src/program"
build="$staged/build"
top="$staged/top"
demo="$top/demo"
# The working folder CTest gave lies in the build folder, which may be hidden
# here (under /tmp) or out of the demo user's reach.
cd /
# What the web engine's library sets off under the sanitizers, as in
# tools/with-display.sh.
export UBSAN_OPTIONS="suppressions=$root/tools/ubsan-desktop.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

private_folders=()
for folder in /tmp /var/tmp /dev/shm /run/user; do
  [[ -d "$folder" ]] || continue
  mount -t tmpfs -o mode=1777 tmpfs "$folder"
  private_folders+=("$folder")
done
mkdir -m 1777 /tmp/.X11-unix
ip link set lo up
as_user=()
if [[ "$user" == drop ]]; then
  as_user=(setpriv "--reuid=$nobody" "--regid=$nobody" --clear-groups)
fi
mkdir -p "$top/user-home"
[[ ${#as_user[@]} -eq 0 ]] || chown "$nobody:$nobody" "$top/user-home"

declare -A runner=()
holder=""
# After a failure: Ctrl-C to the runs still going, then an end to whatever
# of the demo is left, and to the holder of the kept port.
cleanup() {
  local pid
  [[ -z "$holder" ]] || kill "$holder" 2>/dev/null || true
  for pid in "${runner[@]}"; do kill -INT -- "-$pid" 2>/dev/null || true; done
  for pid in "${runner[@]}"; do wait "$pid" 2>/dev/null || true; done
  for pid in $(processes_of "$top" | cut -d: -f1); do kill -KILL "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  local log
  for log in "$top"/*.log; do
    [[ -f "$log" ]] || continue
    echo "--- ${log##*/}" >&2
    tail -20 "$log" >&2
  done
  exit 1
}

# start <computer> [program] [page script]: the run command for that demo
# computer in a session of its own, as the user would type it (Ctrl-C's
# signal not ignored, as a script's background job would have it); its
# output in <computer>.log.
user_env=("${as_user[@]}" env --default-signal=INT -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY
          -u DBUS_SESSION_BUS_ADDRESS -u TMPDIR -u XDG_RUNTIME_DIR -u XDG_DATA_HOME -u XDG_CONFIG_HOME
          -u XDG_CACHE_HOME -u XDG_STATE_HOME -u COMPUTERNAME HOME="$top/user-home" SC_RUN_BUILD_DIR="$build"
          SC_DEMO_SERVICE="$demo/service")
start() {
  local computer=$1 program=${2:-} script=${3:-}
  local extra=()
  [[ -z "$program" ]] || extra+=("SC_RUN_PROGRAM=$program")
  [[ -z "$script" ]] || extra+=("SC_TEST_SCRIPT=$script")
  "${user_env[@]}" "${extra[@]}" setsid "$root/tools/run.sh" "$demo/$computer" > "$top/$computer.log" 2>&1 &
  runner[$computer]=$!
}

# wait_for <computer> <extended regex> [seconds]: until the log has such a line.
wait_for() {
  local log="$top/$1.log" pattern=$2 limit=${3:-120}
  for _ in $(seq 1 $((limit * 5))); do
    grep -qE "$pattern" "$log" 2>/dev/null && return 0
    sleep 0.2
  done
  fail "$1: no line like '$pattern' in $limit s"
}

# ended <pid>: whether that process has ended (a zombie has).
ended() {
  local state
  state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null || echo gone)
  [[ "$state" == Z || "$state" == gone ]]
}

# finished <computer>: waits for the run to end by itself.
finished() {
  local pid=${runner[$1]}
  for _ in $(seq 1 600); do
    ended "$pid" && break
    sleep 0.2
  done
  ended "$pid" || fail "the run of $1 did not end"
  wait "$pid" || true
  unset "runner[$1]"
}

# interrupt <computer>: Ctrl-C, which reaches the terminal's foreground group.
interrupt() {
  kill -INT -- "-${runner[$1]}"
  finished "$1"
}

last_line() { grep -v '^$' "$top/$1.log" | tail -1; }

# The processes whose command line or environment names this folder, but
# for this script's own (its session: every run of the demo has its own).
processes_of() {
  local folder=$1 pid stat fields
  while read -r pid; do
    { read -r stat < "/proc/$pid/stat"; } 2>/dev/null || continue
    # shellcheck disable=SC2206
    fields=(${stat##*) })
    [[ "${fields[3]}" == "$own_session" || "${fields[0]}" == Z ]] && continue
    echo "$pid:$(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | cut -c1-100)"
  done < <(grep -lsaF -- "$folder" /proc/[0-9]*/environ /proc/[0-9]*/cmdline | cut -d/ -f3 | sort -u)
}

none_left() {
  local left
  left=$(processes_of "$1" | grep -v '^$' || true)
  [[ -z "$left" ]] || fail "still running after the run ended ($1): $left"
}

service_pid() { cut -d' ' -f1 "$demo/service/service.pid"; }

# end_on_term <pid> <what>: TERM, then waits until it has ended.
end_on_term() {
  kill -TERM "$1"
  for _ in $(seq 1 1200); do
    ended "$1" && return 0
    sleep 0.1
  done
  fail "$2 did not end on TERM"
}

# start_program <computer> <program>: starts the run and waits until its
# program runs.
start_program() {
  start "$1" "$2"
  for _ in $(seq 1 1200); do
    [[ -s "$demo/$1/program.pid" ]] && return 0
    ! ended "${runner[$1]}" || fail "$1 did not start: $(cat "$top/$1.log")"
    sleep 0.1
  done
  fail "$1 did not start its program"
}

# --- 1. noise and errors, the program's own end ---------------------------------------
cat > "$top/stand-in" <<'EOF'
#!/usr/bin/env bash
# Stands in for the program: says what it was given, writes what the demo's
# private session is known to print and one real error, and ends with 3.
echo "stand-in: COMPUTERNAME=$COMPUTERNAME"
cat >&2 <<'NOISE'
dbus-daemon[812]: [session uid=1000 pid=812] org.freedesktop.DBus.Error.AccessDenied: Failed to set fd limit to 65536: Operation not permitted
dbus-daemon[812]: [session uid=1000 pid=812] Activating service name='org.a11y.Bus' requested by ':1.2' (uid=1000 pid=815 comm="sorelind-desktop")
dbus-daemon[812]: [session uid=1000 pid=812] Successfully activated service 'org.a11y.Bus'
dbus-daemon[901]: Activating service name='org.a11y.atspi.Registry' requested by ':1.0' (uid=1000 pid=930 comm="/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWeb")
SpiRegistry daemon is running with well-known name - org.a11y.atspi.Registry
** (gnome-keyring-daemon:820): WARNING **: 12:17:54.964: asked to register item /org/freedesktop/secrets/collection/login/1, but it's already registered
(WebKitWebProcess:930): GLib-GIO-WARNING **: 12:17:55.001: Failed to connect to the system bus: Could not connect: No such file or directory
NOISE
echo "stand-in: a real error" >&2
exit 3
EOF
printf '#!/bin/sh\n# Stands in for a program that runs until it is stopped.\nexec sleep infinity\n' > "$top/idle"
chmod 755 "$top/stand-in" "$top/idle"
start computer-1 "$top/stand-in"
finished computer-1
log="$top/computer-1.log"
grep -q '^Demo service at http://127.0.0.1:[0-9]* (account created)$' "$log" || fail "no service started"
port=$(cat "$demo/service/port")
grep -qx "Demo service at http://127.0.0.1:$port (account created)" "$log" || fail "the service is not on its kept port $port"
grep -qx 'stand-in: COMPUTERNAME=computer-1' "$log" || fail "the computer is not named after its folder"
grep -qx 'stand-in: a real error' "$log" || fail "a real error did not reach the terminal"
if grep -E 'fd limit|ctivat|SpiRegistry|already registered|system bus|Failed to launch bus' "$log"; then
  fail "the demo session's noise reached the terminal"
fi
expected="The program of computer-1 ended with code 3; its session bus and keyring have ended; the demo service has stopped."
[[ "$(last_line computer-1)" == "$expected" ]] || fail "last line: $(last_line computer-1)"
[[ ! -e "$demo/service/service.pid" && -z "$(ls -A "$demo/service/runs")" ]] || fail "the service is still registered"
none_left "$top"
echo "[${SECONDS} s] stand-in: noise kept back, error shown, named computer-1, the run and its service ended with it"

# Another program on the kept port: the service says so instead of moving.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
print("listening", flush=True); time.sleep(3600)' "$port" > "$top/holder.out" &
holder=$!
until grep -q listening "$top/holder.out"; do
  ! ended "$holder" || fail "the program meant to hold port $port did not start"
  sleep 0.05
done
start computer-1 "$top/stand-in"
finished computer-1
kill "$holder"
wait "$holder" 2>/dev/null || true
holder=""
grep -q "^cannot listen on 127.0.0.1:$port, the port kept in $demo/service/port: another program holds it (end that program, or delete the file to choose a new port)$" \
  "$top/computer-1.log" || fail "a taken port is not named with what to do: $(cat "$top/computer-1.log")"
[[ "$(last_line computer-1)" == "computer-1 did not start." ]] || fail "last line: $(last_line computer-1)"
! grep -q '^stand-in:' "$top/computer-1.log" || fail "the program started without its service"
none_left "$top"
echo "[${SECONDS} s] taken port: named, nothing started"

# The demo service stopped under a running computer and started again by
# hand, as the README's standalone command does: a later run uses it as it
# is, and the runs leave it running.
start_program computer-1 "$top/idle"
end_on_term "$(service_pid)" "the service"
"${user_env[@]}" setsid "$build/testing/sc_loopback_service" --data "$demo/service" demo@example.org demo-password \
  < /dev/null > "$top/by-hand.out" 2> "$top/by-hand.log" &
by_hand=$!
until grep -q '^account=found$' "$top/by-hand.out"; do
  ! ended "$by_hand" || fail "the service started by hand ended: $(cat "$top/by-hand.log")"
  sleep 0.05
done
grep -qx "base_url=http://127.0.0.1:$port" "$top/by-hand.out" || fail "the service started by hand is not on port $port"
# A second service on the same data folder is refused before it listens.
status=0
"${user_env[@]}" "$build/testing/sc_loopback_service" --data "$demo/service" < /dev/null > "$top/second.out" \
  2> "$top/second.log" || status=$?
[[ $status -eq 1 ]] || fail "a second service on the data folder ended with $status"
grep -q "^another service runs on the data folder $demo/service " "$top/second.log" ||
  fail "a second service on the data folder: $(cat "$top/second.log")"
! ended "$by_hand" || fail "the service started by hand ended with the second one"
start computer-3 "$top/stand-in"
finished computer-3
grep -qx "Using the demo service at http://127.0.0.1:$port, started outside the run command; it is left running" \
  "$top/computer-3.log" || fail "the service started by hand is not used: $(cat "$top/computer-3.log")"
grep -qx 'stand-in: COMPUTERNAME=computer-3' "$top/computer-3.log" || fail "the program of computer-3 did not start"
key=$(sed -n 's/^service_key=//p' "$top/by-hand.out")
grep -q "\"service_key\":\"$key\"" "$demo/computer-3/data/com.mirvandel.SorelindCloud/server.json" ||
  fail "computer-3 does not have the key of the service started by hand"
expected="The program of computer-3 ended with code 3; its session bus and keyring have ended; the demo service started outside the run command runs on."
[[ "$(last_line computer-3)" == "$expected" ]] || fail "last line: $(last_line computer-3)"
interrupt computer-1
expected="Stopped computer-1: its program, session bus and keyring have ended; the demo service started outside the run command runs on."
[[ "$(last_line computer-1)" == "$expected" ]] || fail "computer-1's last line: $(last_line computer-1)"
! ended "$by_hand" || fail "the service started by hand ended with the runs"
[[ ! -e "$demo/service/service.pid" && -z "$(ls -A "$demo/service/runs")" ]] || fail "a run is still registered"
end_on_term "$by_hand" "the service started by hand"
wait "$by_hand" || fail "the service started by hand ended with $?: $(cat "$top/by-hand.log")"
none_left "$top"
echo "[${SECONDS} s] service stopped under computer-1 and started by hand: a second one refused; computer-3 used it; both runs left it running"

# A service started by hand on a fresh data folder, with no account named,
# as the README's standalone command is typed; the folder holds a "running"
# file an earlier copy left readable to all. The file becomes its user's
# alone, and the account the run command then prints signs in there.
fresh="$top/by-hand-demo"
# shellcheck disable=SC2016  # the folder is the small script's own argument
"${user_env[@]}" sh -c 'umask 022 && mkdir -p "$1" && printf "pid=1\npassword=old\n" > "$1/running"' - "$fresh/service"
[[ "$(stat -c %a "$fresh/service/running")" == 644 ]] || fail "the left-over running file is not readable to all"
"${user_env[@]}" setsid "$build/testing/sc_loopback_service" --data "$fresh/service" \
  < /dev/null > "$top/by-hand-fresh.out" 2> "$top/by-hand-fresh.log" &
by_hand=$!
for _ in $(seq 1 1200); do
  grep -q '^account=' "$top/by-hand-fresh.out" && break
  ! ended "$by_hand" || fail "the service started by hand on a fresh folder ended: $(cat "$top/by-hand-fresh.log")"
  sleep 0.05
done
grep -q '^account=created$' "$top/by-hand-fresh.out" || fail "the service started by hand on a fresh folder did not start"
mode=$(stat -c %a "$fresh/service/running")
[[ "$mode" == 600 ]] || fail "the running file of the service started by hand has mode $mode"
! grep -q '^password=old$' "$fresh/service/running" || fail "the running file still holds what was left in it"
status=0
"${user_env[@]}" SC_DEMO_SERVICE="$fresh/service" SC_RUN_PROGRAM="$top/stand-in" timeout 300 \
  "$root/tools/run.sh" "$fresh/computer-1" > "$top/by-hand-fresh-run.log" 2>&1 || status=$?
[[ $status -eq 3 ]] || fail "the run on the fresh service ended with $status: $(cat "$top/by-hand-fresh-run.log")"
fresh_url=$(sed -n 's/^base_url=//p' "$top/by-hand-fresh.out")
grep -qx "Using the demo service at $fresh_url, started outside the run command; it is left running" \
  "$top/by-hand-fresh-run.log" || fail "the fresh service started by hand is not used: $(cat "$top/by-hand-fresh-run.log")"
printed=$(sed -n 's/^Demo account: e-mail \(.*\), password \(.*\)$/\1 \2/p' "$top/by-hand-fresh-run.log")
[[ -n "$printed" ]] || fail "no demo account printed: $(cat "$top/by-hand-fresh-run.log")"
# shellcheck disable=SC2086  # the e-mail and the password, as printed
python3 - "$fresh_url" $printed <<'PY' || fail "the printed account ($printed) does not sign in at the service started by hand"
import json, sys, urllib.error, urllib.request
url, email, password = sys.argv[1:4]
request = urllib.request.Request(url + "/v1/sessions", method="POST", headers={"Content-Type": "application/json"},
                                 data=json.dumps({"email": email, "password": password}).encode())
try:
    urllib.request.urlopen(request, timeout=60).read()
except urllib.error.HTTPError as error:
    sys.exit("the sign-in was answered %d" % error.code)
PY
! ended "$by_hand" || fail "the fresh service started by hand ended with the run"
end_on_term "$by_hand" "the fresh service started by hand"
wait "$by_hand" || fail "the fresh service started by hand ended with $?: $(cat "$top/by-hand-fresh.log")"
none_left "$top"
echo "[${SECONDS} s] service started by hand on a fresh folder: its running file $mode over one left at 644; the run printed the account ${printed%% *}, which signs in there"

# --- 2. a newcomer's first computer sees the second ask to join ------------------------
sed -e 's/SC_SIGN_IN_EMAIL/demo@example.org/' -e 's/SC_SIGN_IN_PASSWORD/demo-password/' \
  "$here/real_program_scripts/set_up_and_await_pairing.js" > "$top/first.js"
sed -e 's/SC_SIGN_IN_EMAIL/demo@example.org/' -e 's/SC_SIGN_IN_PASSWORD/demo-password/' \
  "$here/real_program_scripts/ask_to_join.js" > "$top/join.js"
host="$build/desktop/src/program/sc_program_real_host"
start computer-1 "$host" "$top/first.js"
wait_for computer-1 '^Demo service at '
grep -qx "Demo service at http://127.0.0.1:$port (account found)" "$top/computer-1.log" ||
  fail "the restarted service is not on the kept port $port: $(grep '^Demo service' "$top/computer-1.log")"
# computer-2 asks once computer-1 is set up (its device is on the service).
for _ in $(seq 1 600); do
  grep -q '"name": *"computer-1"' "$demo/service/state.json" 2>/dev/null && break
  ! ended "${runner[computer-1]}" || fail "computer-1 ended before it was set up"
  sleep 0.2
done
start computer-2 "$host" "$top/join.js"
wait_for computer-1 '^The program of computer-1 ended' 120
finished computer-1
result=$(sed -n 's/^RESULT //p' "$top/computer-1.log" | head -1)
field() { python3 -c 'import json,sys; r=json.loads(json.loads(sys.argv[1])); print(eval(sys.argv[2]))' "$result" "$1"; }
[[ -n "$result" && "$(field 'r.get("failure", "")')" == "" ]] || fail "computer-1: $result"
[[ "$(field 'r["pair_text"]')" == "Новый компьютер просит доступ: computer-2 · Компьютер · "* ]] ||
  fail "the request does not name computer-2: $(field 'r["pair_text"]')"
python3 -c '
import json, sys
names = [d["name"] for a in json.load(open(sys.argv[1]))["accounts"] for d in a["devices"]]
sys.exit(0 if names == ["computer-1"] else "devices on the service: %r" % names)' "$demo/service/state.json"
expected="The program of computer-1 ended with code 0; its session bus and keyring have ended; the demo service runs on for the other computer."
[[ "$(last_line computer-1)" == "$expected" ]] || fail "last line: $(last_line computer-1)"
none_left "$demo/computer-1"
kill -0 "$(service_pid)" || fail "the service ended with computer-1"
reserve_place=$(field 'r["steps"][1]')
echo "[${SECONDS} s] computer-1: $(field '", ".join(r["steps"])'); saw \"$(field 'r["pair_text"]')\"; ended, computer-2 kept the service"

# --- 3. a restarted service on the same port, Ctrl-C, the last run stops it ------------
end_on_term "$(service_pid)" "the service"
start_program computer-1 "$top/idle"
grep -qx "Demo service at http://127.0.0.1:$port (account found)" "$top/computer-1.log" ||
  fail "the service did not come back on port $port"
grep -q "\"server_url\":\"http://127.0.0.1:$port\"" "$demo/computer-2/data/com.mirvandel.SorelindCloud/server.json" ||
  fail "computer-2 does not point at port $port"
exec {http}<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /v1/config HTTP/1.0\r\n\r\n' >&"$http"
read -r status <&"$http"
exec {http}>&-
[[ "$status" == "HTTP/1.1 200 OK"* ]] || fail "the service on port $port answered: $status"
wait_for computer-2 '^Running; Ctrl-C stops it\.$'
test -s "$demo/computer-2/screenshot.png" || fail "no screenshot"

# A second start for computer-2 hands over to its running program and ends.
status=0
"${user_env[@]}" SC_RUN_PROGRAM="$host" timeout 300 "$root/tools/run.sh" "$demo/computer-2" \
  > "$top/computer-2-again.log" 2>&1 || status=$?
[[ $status -eq 0 ]] || fail "the second start of computer-2 ended with $status: $(cat "$top/computer-2-again.log")"
[[ "$(last_line computer-2-again)" == "The program of computer-2 is running: showing its window" ]] ||
  fail "the second start of computer-2: $(cat "$top/computer-2-again.log")"
# A copy that ran on its own would have run the page (and said RESULT).
! grep -q '^RESULT' "$top/computer-2-again.log" || fail "the second start ran a program of its own"
! ended "$(cat "$demo/computer-2/program.pid")" || fail "computer-2's program ended with the second start"

interrupt computer-2
expected="Stopped computer-2: its program, session bus and keyring have ended; the demo service runs on for the other computer."
[[ "$(last_line computer-2)" == "$expected" ]] || fail "computer-2's last line: $(last_line computer-2)"
none_left "$demo/computer-2"
interrupt computer-1
expected="Stopped computer-1: its program, session bus and keyring have ended; the demo service has stopped."
[[ "$(last_line computer-1)" == "$expected" ]] || fail "computer-1's last line: $(last_line computer-1)"
if grep -h 'Failed to launch bus' "$top"/*.log; then fail "a bus failed"; fi
[[ ! -e "$demo/service/service.pid" && -z "$(ls -A "$demo/service/runs")" ]] || fail "the service is still registered"
none_left "$top"
echo "[${SECONDS} s] service back on port $port under computer-2; a second start of computer-2 handed over; Ctrl-C ended each computer, the last one the service; nothing left running"

# --- 4. nothing written outside the demo -----------------------------------------------
[[ -z "$(ls -A "$top/user-home")" ]] || fail "written into the user's home: $(ls -A "$top/user-home")"
for folder in "${private_folders[@]}"; do
  written=$(find "$folder" -mindepth 1 ! -path /tmp/.X11-unix | head -5)
  [[ -z "$written" ]] || fail "written outside the demo: $written"
done
account=$(sed -n 's/^user_id=//p' "$demo/service/service.out")
while read -r mount_point; do
  mount_point=$(printf '%b' "$mount_point")
  [[ "$mount_point" == "$top" || "$mount_point" == "$top"/* ]] && continue
  [[ ! -e "${mount_point%/}/.sorelind-$account" ]] || fail "the reserve was made at $mount_point"
done < <(cut -d' ' -f5 /proc/self/mountinfo)
reserve=$(find "$demo/computer-1" -name ".sorelind-$account" | head -1)
[[ -n "$reserve" ]] || fail "no reserve folder in the demo (the reserve was put $reserve_place)"
echo "[${SECONDS} s] nothing written outside the demo (checked: the home, ${private_folders[*]}, the mounts); the reserve in ${reserve#"$top"/}"
