#!/usr/bin/env bash
# Installs the Debian packages the project needs when they are missing:
#
#   setup-debian.sh           what building and running the program needs
#                             (tools/debian-packages.txt; the run command)
#   setup-debian.sh --tests   that and what the tests and benchmarks add
#                             (tools/debian-test-packages.txt; the test command)
#
# Idempotent: when everything is already installed it changes nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$here/debian-packages.txt")
case "${1:-}" in
  "") ;;
  --tests) lists+=("$here/debian-test-packages.txt") ;;
  *) echo "usage: setup-debian.sh [--tests]" >&2; exit 2 ;;
esac
mapfile -t packages < <(cat "${lists[@]}" | grep -vE '^\s*(#|$)')

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 update -q
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends "${missing[@]}"
