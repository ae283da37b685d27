#!/usr/bin/env bash
# Rebuilds the font files of the page (desktop/ui/fonts) from pinned package
# versions and checks every file against its recorded SHA-256 digest.
#   tools/build-page-fonts.sh          rebuild, then check
#   tools/build-page-fonts.sh --check  only check the committed files
# Inter and Manrope come from the npm registry (npm pack, no install scripts
# run); JetBrains Mono is the regular TrueType file of Debian's
# fonts-jetbrains-mono package, its licence text from the npm package of the
# same font.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fonts="$root/desktop/ui/fonts"

inter_pkg="@fontsource-variable/inter@5.3.0"
manrope_pkg="@fontsource-variable/manrope@5.3.0"
mono_licence_pkg="@fontsource-variable/jetbrains-mono@5.3.0"
mono_deb="fonts-jetbrains-mono"
mono_deb_version="2.242+ds-3"
mono_ttf="/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf"

# file name, SHA-256
digests="
inter-latin.woff2 3100e775e8616cd2611beecfa23a4263d7037586789b43f035236a2e6fbd4c62
inter-latin-ext.woff2 34b9c504cab7a73e37b746343a449132e56cf7b5481af2cb81dc74dcff25c956
inter-cyrillic.woff2 71d5ee93cc1e9f1d520a3a8b66456de18c7879d8df09d57fcd2eaff75fef0075
inter-cyrillic-ext.woff2 ca157063339ac4ad418f214f3abfed119b0798ab4d377386ce5c9e5a7a435ebd
manrope-latin.woff2 a30ddcd349703aff7464c34bef3fffdff405ee50c113440d7c8693c02d210972
manrope-latin-ext.woff2 3911b66d9f2e005a4b989223405d0e5032619c668597ba467cc76a23c8fffcfb
manrope-cyrillic.woff2 c268b459a9329e59fecf39a17618efd44c71735532048d60b12aab76a8c14914
manrope-cyrillic-ext.woff2 de37de877dc17e4577341fa68bb5cb526b53d54cb29721e674208546a3c7849d
jetbrains-mono.ttf a3014fb90ae8ddfbdfc778de75f95b49a857947fde5335ab3f50b6d56eb517be
inter-OFL.txt 3b0a5fca3d17942cde889069889dedbbbd075e9b599968c82a95f4d944e9b345
manrope-OFL.txt d826ab6583b12c26807d8716a545bdbbb672df04f48608a364ba9efdbe501c30
jetbrains-mono-OFL.txt 403581b69dac5cff4079205e01c6b467e56af449ecbd7247693ddb1baafa005b
"

check() {
  local bad=0 name sum actual
  while read -r name sum; do
    [[ -z "$name" ]] && continue
    actual=$(sha256sum "$fonts/$name" 2>/dev/null | cut -d' ' -f1 || true)
    if [[ "$actual" != "$sum" ]]; then
      echo "digest mismatch: $name" >&2
      bad=1
    fi
  done <<<"$digests"
  return $bad
}

if [[ "${1:-}" == "--check" ]]; then
  check && echo "font files match their digests"
  exit
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "$inter_pkg" "$manrope_pkg" "$mono_licence_pkg" >/dev/null)
for t in "$work"/*.tgz; do
  d="${t%.tgz}"
  mkdir -p "$d"
  tar xzf "$t" -C "$d"
done
inter="$work/fontsource-variable-inter-5.3.0/package"
manrope="$work/fontsource-variable-manrope-5.3.0/package"
mono="$work/fontsource-variable-jetbrains-mono-5.3.0/package"

installed=$(dpkg-query -W -f='${Version}' "$mono_deb" 2>/dev/null || true)
if [[ "$installed" != "$mono_deb_version" ]]; then
  echo "needs $mono_deb $mono_deb_version (found '${installed:-none}')" >&2
  exit 1
fi

mkdir -p "$fonts"
for range in latin latin-ext cyrillic cyrillic-ext; do
  cp "$inter/files/inter-$range-wght-normal.woff2" "$fonts/inter-$range.woff2"
  cp "$manrope/files/manrope-$range-wght-normal.woff2" "$fonts/manrope-$range.woff2"
done
cp "$inter/LICENSE" "$fonts/inter-OFL.txt"
cp "$manrope/LICENSE" "$fonts/manrope-OFL.txt"
cp "$mono/LICENSE" "$fonts/jetbrains-mono-OFL.txt"
cp "$mono_ttf" "$fonts/jetbrains-mono.ttf"
chmod 0644 "$fonts"/*
check
echo "font files rebuilt and checked"
