#!/bin/sh
# scripts/install then scripts/uninstall into a temporary prefix: the expected files, a valid
# desktop entry, and afterwards no file at all.
set -eu
repo=$1 build=$2
p=$(mktemp -d)
trap 'rm -rf "$p"' EXIT
"$repo/scripts/install" --prefix "$p" --build-dir "$build" --no-build >/dev/null
test -x "$p/bin/wendelark-desktop"
test "$(readlink "$p/lib/wendelark/current")" = "versions/0.1.87"
test "$(stat -c %a "$p/lib/wendelark/versions/0.1.87")" = 755
cmp "$build/wendelark-desktop" "$p/lib/wendelark/current/wendelark-desktop"
for s in 16 24 32 48 64 128 256; do test -f "$p/share/icons/hicolor/${s}x${s}/apps/com.wendelark.desktop.png"; done
desktop-file-validate "$p/share/applications/com.wendelark.desktop.desktop"
"$repo/scripts/uninstall" --prefix "$p" >/dev/null
left=$(find "$p" -type f -o -type l)
test -z "$left" || { echo "left behind: $left"; exit 1; }
echo ok
