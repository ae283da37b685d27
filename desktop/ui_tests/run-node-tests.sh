#!/usr/bin/env bash
# Runs one file of the page tests with node's test runner, in a fixed time
# zone (local dates and times in the expectations depend on it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
if [[ "$1" == *.browser.test.js && ! -d node_modules/playwright-core ]]; then
  echo "playwright-core is missing: run tools/setup-page-tests.sh" >&2
  exit 1
fi
export TZ=Europe/Moscow
exec node --test --test-reporter=tap "$@"
