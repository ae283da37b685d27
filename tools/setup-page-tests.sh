#!/usr/bin/env bash
# Installs the npm packages of the page tests (playwright-core, pinned in
# desktop/ui_tests/package-lock.json) when they are missing. The browser is
# Debian's chromium from tools/debian-test-packages.txt; nothing downloads one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/desktop/ui_tests"
if ! command -v npm >/dev/null; then
  # Debian's own nodejs package comes without npm; some node builds carry it.
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends npm
fi
if [[ ! -d node_modules/playwright-core ]]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund
fi
