#!/usr/bin/env bash
# The page in the program's own window (WebKitGTK) on a virtual display,
# driven through the set-up or the main screens in one colour scheme and
# window size:
#   page_look_test.sh <look host> <artefact folder> <light|dark> <width>x<height> <setup|main>
# Each screen is checked (no sideways scroll, no window scroll on the main
# screen, no cut date, state or size, no broken code group, contrast) and
# kept as <artefact folder>/webkit-<scheme>-<size>-<screen>.png.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
host=$1
artefacts=$2
scheme=$3
width=${4%x*}
height=${4#*x}
part=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$artefacts"

tests="$root/desktop/ui_tests"
{
  printf 'globalThis.scLookConfig = {engine: "webkit", scheme: "%s", width: %d, height: %d, part: "%s"};\n' \
    "$scheme" "$width" "$height" "$part"
  cat "$tests/screens.js" "$tests/layout_checks.js" "$tests/look_driver.js"
} > "$work/driver.js"

# Each wait of the run has a bound of its own, and one that runs out ends
# the run with a line saying what was awaited and what was seen (the display
# in with-display.sh, the rest in page_look_host.cpp and look_driver.js).
# A run that goes on step by step may take its time: with twenty busy
# processes to each core a run takes up to 320 s. This bound is only the
# last resort against what no step foresaw, below the 600 s the test
# command gives each test, so that its report is still seen.
status=0
SC_LOOK_SCRIPT="$work/driver.js" SC_LOOK_ARTEFACTS="$artefacts" \
  timeout 540 "$root/tools/with-display.sh" "$host" > "$work/out" 2> "$work/err" || status=$?
if [[ $status -ne 0 ]]; then
  if [[ $status -eq 124 ]]; then
    echo "FAILED: the look host did not end within 540 s; the end of its error output:" >&2
  else
    echo "FAILED: the look host ended with $status; the end of its error output:" >&2
  fi
  tail -80 "$work/err" >&2
  exit 1
fi
grep '^RESULT ' "$work/out" | head -1 | sed 's/^RESULT //' > "$work/result"
[[ -s "$work/result" ]] || { echo "FAILED: no result" >&2; cat "$work/out" "$work/err" >&2; exit 1; }
python3 - "$work/result" "$scheme" "$4" "$work/err" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))
failed = False
for entry in results:
    for problem in entry["problems"]:
        print(f"{sys.argv[2]} {sys.argv[3]} {entry['screen']}: {problem}")
        failed = True
print(f"{len(results)} screens checked in {sys.argv[2]} at {sys.argv[3]}")
if failed or not results:
    # How far the run came, from the host's own lines.
    print("the look host's progress:")
    print("".join(line for line in open(sys.argv[4]) if " look host: " in line), end="")
    sys.exit(1)
PY
