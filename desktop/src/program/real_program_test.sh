#!/usr/bin/env bash
# The real program (real shell core, real page) on a virtual display with a
# private session bus and keyring, driven through the page's bridge:
#   real_program_test.sh <real host> <loopback service> <artefact folder> <case>
# The cases:
#   first         the first screen: `model` round-trips, an unknown command
#                 is refused, a screenshot is kept;
#   bad-url       a settings file with a bad server URL,
#   bad-key       one with a bad service key: the error is on the sign-in
#                 step and nothing reaches the server;
#   sign-in       the demo service as the run command starts it: a sign-in
#                 with its account reaches the setup steps;
#   end-to-end    sign-in, set-up, a file protected, deleted and restored.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# What the web engine's library sets off under the sanitizers, as in
# tools/with-display.sh.
export UBSAN_OPTIONS="suppressions=$here/../../../tools/ubsan-desktop.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
host=$1
service=$2
artefacts=$3
# On a disk, not in memory (/tmp may be a tmpfs): the hosts' homes are there,
# and with them the reserve of the end-to-end case.
work=$(mktemp -d -p /var/tmp sc-real-program.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$artefacts"

fail() {
  echo "FAILED: $*" >&2
  [[ -f "$work/out" ]] && cat "$work/out" >&2
  exit 1
}

# wait_until <what> <command...>: until the command succeeds. A slow machine
# only makes the wait longer; the deadline, far beyond what any run needs,
# ends a wait that is stuck.
wait_until() {
  local what=$1 deadline=$((SECONDS + 240))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || fail "$what: still waiting after 240 s"
    sleep 0.05
  done
}

# alive <pid>: that process runs (an ended child not yet waited for does not).
alive() {
  local state
  state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) && [[ "$state" != Z ]]
}

# service_up <pid> <output>: the service printed its account, or it ended.
service_up() { grep -q '^account=' "$2" 2>/dev/null || ! alive "$1"; }

# run_host <name> <script> [server.json text]: the host in a fresh home; its
# RESULT line's JSON lands in $work/result.
run_host() {
  local name=$1 script=$2 settings=${3:-}
  local home="$work/$name"
  mkdir -p "$home/data/com.mirvandel.SorelindCloud" "$home/run"
  chmod 700 "$home/run"
  if [[ -n "$settings" ]]; then printf '%s\n' "$settings" > "$home/data/com.mirvandel.SorelindCloud/server.json"; fi
  env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/run" NO_AT_BRIDGE=1 GTK_A11Y=none GSETTINGS_BACKEND=memory GTK_USE_PORTAL=0 \
    SC_TEST_SCRIPT="$script" SC_TEST_SCREENSHOT="$artefacts/real-program-$name.png" \
    timeout 300 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash -c '
      printf "test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
      exec "$0"' "$host" > "$work/out" 2> "$work/err" || {
    local status=$?
    tail -80 "$work/err" >&2
    fail "$name: the host ended with $status (the end of its error output above)"
  }
  grep '^RESULT ' "$work/out" | head -1 | sed 's/^RESULT //' > "$work/result"
  [[ -s "$work/result" ]] || fail "$name: no result"
  grep -q '^SCREENSHOT ok$' "$work/out" || fail "$name: no screenshot"
}

# field <python expression over r>: reads the result (a JSON text holding JSON).
field() { python3 -c 'import json,sys; r=json.loads(json.loads(open(sys.argv[1]).read())); print(eval(sys.argv[2]))' "$work/result" "$1"; }

# 1. The first screen.
case_first() {
run_host first "$here/real_program_scripts/model.js"
[[ $(field 'r.get("failure", "")') == "" ]] || fail "model: $(field 'r["failure"]')"
[[ $(field 'r["members"]') == 39 ]] || fail "model members"
[[ $(field 'r["sorted"]') == True ]] || fail "model member order"
[[ $(field 'r["step"]') == 0 ]] || fail "model step"
[[ $(field 'r["version"]') == 0.2.0 ]] || fail "model version"
[[ $(field 'r["default_folder"]') == "$work/first/Сорелинд облако" ]] || fail "default folder $(field 'r["default_folder"]')"
[[ $(field 'r["log_path"]') == "$work/first/data/com.mirvandel.SorelindCloud/errors.log" ]] || fail "log path"
[[ $(field 'r["refused"]') == "unknown command: no_such_command" ]] || fail "unknown command $(field 'r["refused"]')"
echo "first screen: model round-trips, screenshot kept"
}

# 2. Bad settings (bad_settings <name>): a listener stands where the server
# would be and writes down the request line of every connection. The update
# task's configuration request does not depend on the service key and may
# come; nothing else may.
bad_settings() {
python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
while True:
    c, _ = s.accept(); c.settimeout(2)
    try:
        line = c.recv(4096).split(b"\r\n")[0].decode("latin-1")
    except OSError:
        line = "(nothing read)"
    with open(sys.argv[2], "a") as f: f.write(line + "\n")
    c.close()
' "$work/port" "$work/requests" &
listener=$!
pids+=("$listener")
listening() { [[ -s "$work/port" ]] || ! alive "$listener"; }
wait_until "the listener" listening
[[ -s "$work/port" ]] || fail "the listener ended before it listened"
port=$(cat "$work/port")
cases=(
  "bad-url|{\"server_url\":\"ftp://127.0.0.1:$port\"}"
  "bad-key|{\"server_url\":\"http://127.0.0.1:$port\",\"service_key\":\"00zz\"}"
)
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  [[ "$name" == "$1" ]] || continue
  ran=$name
  run_host "$name" "$here/real_program_scripts/bad_settings.js" "${entry#*|}"
  [[ $(field 'r.get("failure", "")') == "" ]] || fail "$name: $(field 'r["failure"]')"
  [[ $(field 'r["step"]') == 0 ]] || fail "$name: step"
  [[ -n $(field 'r["error"]') ]] || fail "$name: no error"
  [[ $(field 'r["login"]') != sent ]] || fail "$name: the sign-in was taken"
  if [[ -e "$work/requests" ]] && grep -v '^GET /v1/config ' "$work/requests" >&2; then
    fail "$name: a request other than the configuration reached the server"
  fi
  echo "$name: \"$(field 'r["error"]')\" on the sign-in step, nothing sent"
done
[[ "${ran:-}" == "$1" ]] || fail "no bad-settings case named $1"
}
case_bad_url() { bad_settings bad-url; }
case_bad_key() { bad_settings bad-key; }

# 3. The demo service with its account, as the run command starts it.
case_sign_in() {
mkdir -p "$work/service"
"$service" --data "$work/service" demo@example.org demo-password > "$work/service.out" &
pids+=($!)
wait_until "the demo service" service_up "$!" "$work/service.out"
url=$(sed -n 's/^base_url=//p' "$work/service.out")
key=$(sed -n 's/^service_key=//p' "$work/service.out")
[[ -n "$url" && -n "$key" ]] || fail "the demo service did not start"
sed -e 's/SC_SIGN_IN_EMAIL/demo@example.org/' -e 's/SC_SIGN_IN_PASSWORD/demo-password/' \
  "$here/real_program_scripts/sign_in.js" > "$work/sign_in.js"
run_host sign-in "$work/sign_in.js" "{\"server_url\":\"$url\",\"service_key\":\"$key\"}"
[[ $(field 'r.get("failure", "")') == "" ]] || fail "sign-in: $(field 'r["failure"]')"
[[ $(field 'r["error"]') == "" ]] || fail "sign-in error: $(field 'r["error"]')"
[[ $(field 'r["step"]') -ge 1 ]] || fail "sign-in step"
echo "sign-in with the demo account: step $(field 'r["step"]'), $(field 'r["disks"]') disks offered"
}

# 4. End to end with a service of its own (a first computer of its account):
# sign-in, set-up, a file put into the folder is protected, deleted and
# restored. The reserve goes on the disk offered first, the home's, in the
# host's own data folder.
case_end_to_end() {
mkdir -p "$work/service2"
"$service" --data "$work/service2" demo@example.org demo-password > "$work/service2.out" &
pids+=($!)
wait_until "the second service" service_up "$!" "$work/service2.out"
url=$(sed -n 's/^base_url=//p' "$work/service2.out")
key=$(sed -n 's/^service_key=//p' "$work/service2.out")
[[ -n "$url" && -n "$key" ]] || fail "the second service did not start"
sed -e 's/SC_SIGN_IN_EMAIL/demo@example.org/' -e 's/SC_SIGN_IN_PASSWORD/demo-password/' \
  -e 's/SC_FILE_NAME/hello.txt/' "$here/real_program_scripts/end_to_end.js" > "$work/end_to_end.js"
folder="$work/end-to-end/Сорелинд облако"
# The file goes in once set-up has made the folder, whole in one step (a
# rename), so no pass can meet it half written.
printf 'hello\n' > "$work/hello.txt"
( until [[ -d "$folder" ]]; do sleep 0.1; done
  mv "$work/hello.txt" "$folder/hello.txt" ) &
pids+=($!)
run_host end-to-end "$work/end_to_end.js" "{\"server_url\":\"$url\",\"service_key\":\"$key\"}"
[[ $(field 'r.get("failure", "")') == "" ]] || fail "end to end: $(field 'r["failure"]') after $(field 'r["steps"]')"
[[ -f "$folder/hello.txt" ]] || fail "end to end: the restored file is not in the folder"
[[ $(cat "$folder/hello.txt") == hello ]] || fail "end to end: the restored file differs"
data=$(cd "$work/end-to-end/data/com.mirvandel.SorelindCloud" && pwd -P)
[[ $(field 'r["disk"]') == "$data" ]] || fail "end to end: the reserve went on $(field 'r["disk"]'), not in $data"
compgen -G "$data/.sorelind-*/reserve" > /dev/null || fail "end to end: no reserve in $data"
echo "end to end: $(field '", ".join(r["steps"])')"
}

"case_${4//-/_}"
