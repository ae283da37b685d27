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

SC_LOOK_SCRIPT="$work/driver.js" SC_LOOK_ARTEFACTS="$artefacts" \
  timeout 300 "$root/tools/with-display.sh" "$host" > "$work/out" 2> "$work/err" || {
  status=$?
  echo "FAILED: the look host ended with $status; the end of its error output:" >&2
  tail -80 "$work/err" >&2
  exit 1
}
grep '^RESULT ' "$work/out" | head -1 | sed 's/^RESULT //' > "$work/result"
[[ -s "$work/result" ]] || { echo "FAILED: no result" >&2; cat "$work/out" "$work/err" >&2; exit 1; }
python3 - "$work/result" "$scheme" "$4" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))
failed = False
for entry in results:
    for problem in entry["problems"]:
        print(f"{sys.argv[2]} {sys.argv[3]} {entry['screen']}: {problem}")
        failed = True
print(f"{len(results)} screens checked in {sys.argv[2]} at {sys.argv[3]}")
sys.exit(1 if failed or not results else 0)
PY
