#!/usr/bin/env bash
# The run command's headless form in a throw-away demo folder: the service and
# the program come up (with a screenshot), Ctrl-C ends both, and a second
# start finds the same account on the service.
#   run_command_test.sh <build folder> [artefact folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=$1
artefacts=${2:-}
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT

start() {
  env -u DISPLAY -u WAYLAND_DISPLAY SC_RUN_BUILD_DIR="$build" SC_DEMO_SERVICE="$demo/service" \
    setsid "$root/tools/run.sh" "$demo/computer" > "$demo/log" 2>&1 &
  runner=$!
  for _ in $(seq 1 600); do
    grep -q '^Running; Ctrl-C stops it.' "$demo/log" && return 0
    kill -0 "$runner" 2>/dev/null || break
    sleep 0.2
  done
  echo "the run command did not come up:" >&2
  cat "$demo/log" >&2
  exit 1
}

stop() {
  local service_pid program_pid
  service_pid=$(cut -d' ' -f1 "$demo/service/running")
  program_pid=$(cat "$demo/computer/program.pid")
  kill -0 "$service_pid" && kill -0 "$program_pid"
  kill -INT -- "-$runner"  # Ctrl-C reaches the whole foreground group
  wait "$runner" || true
  for pid in "$service_pid" "$program_pid"; do
    if kill -0 "$pid" 2>/dev/null; then
      echo "process $pid is still running after Ctrl-C" >&2
      exit 1
    fi
  done
  [[ ! -e "$demo/service/running" ]]
}

start
grep -q '^Demo service at http://127.0.0.1:[0-9]* (account created)$' "$demo/log"
grep -q '^Demo account: e-mail demo@example.org, password demo-password$' "$demo/log"
grep -q '^No display: running on a virtual one' "$demo/log"
test -s "$demo/computer/screenshot.png"
if [[ -n "$artefacts" ]]; then mkdir -p "$artefacts" && cp "$demo/computer/screenshot.png" "$artefacts/run-command.png"; fi
grep -q '"server_url":"http://127.0.0.1:' "$demo/computer/data/com.mirvandel.SorelindCloud/server.json"
stop

start
grep -q '^Demo service at http://127.0.0.1:[0-9]* (account found)$' "$demo/log"
stop
echo "run command: up, stopped, account found again"
