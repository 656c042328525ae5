#!/bin/sh
# psd_bench on a PSB declaring 300000 x 300000 pixels: the render and the composite end with
# the size sentence and status 1 (never an abort); the library thumbnail is an image.
#   psd_bench_huge_test.sh PSD_BENCH
set -u
bench=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
sentence='This mockup is 300000 × 300000 pixels; rendering it needs about 360 GB, more than this computer can give it.'

"$bench" canvas "$dir/huge.psb" 300000 2>/dev/null || fail "cannot write the PSB"
"$bench" design "$dir/design.png" 16 16 2>/dev/null || fail "cannot write the design"
printf '{"extension":"png"}' >"$dir/preset.json"

"$bench" render "$dir/huge.psb" "$dir/design.png" "$dir/preset.json" "$dir/out.png" 2>"$dir/render.err"
status=$?
[ "$status" -eq 1 ] || fail "render exited $status: $(cat "$dir/render.err")"
grep -qF "$sentence" "$dir/render.err" || fail "render said: $(cat "$dir/render.err")"

"$bench" composite "$dir/huge.psb" "$dir/out.png" 2>"$dir/composite.err"
status=$?
[ "$status" -eq 1 ] || fail "composite exited $status: $(cat "$dir/composite.err")"
grep -qF "$sentence" "$dir/composite.err" || fail "composite said: $(cat "$dir/composite.err")"

"$bench" thumbnail "$dir/huge.psb" 2>"$dir/thumbnail.err" || fail "thumbnail: $(cat "$dir/thumbnail.err")"
grep -q "^size=320x320 " "$dir/thumbnail.err" || fail "thumbnail said: $(cat "$dir/thumbnail.err")"
echo ok
