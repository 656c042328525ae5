#!/usr/bin/env bash
# Runs the end-to-end tests against the real executable: Xvfb on a free display,
# WebKitWebDriver, then node's test runner; stops all of it at the end, also on failure.
#
#   tests/e2e/run.sh                 every tests/e2e/tests/*.test.mjs
#   tests/e2e/run.sh FILE...         only these test files
#   tests/e2e/run.sh --bench         the transport throughput measurement instead of the tests
#   tests/e2e/run.sh --script FILE   one measurement script (a node program) instead of the tests
#
# WENDELARK_E2E_APP   the executable (default: <repo>/build/wendelark-desktop)
# WENDELARK_E2E_KEEP  1 keeps the scratch folder (logs, screenshots) after a passing run
# WENDELARK_E2E_HEADLESS  0 shows the windows on the (virtual) screen; default 1
# WENDELARK_FIXTURES_DIR  the PSD fixtures (default: the build's configured folder)
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
app=${WENDELARK_E2E_APP:-$root/build/wendelark-desktop}

mode=test
files=()
script=""
while [ $# -gt 0 ]; do
  case $1 in
    --bench) mode=bench ;;
    --script) mode=script; script=$(realpath "$2"); shift ;;
    *) files+=("$(realpath "$1")") ;;
  esac
  shift
done
if [ "$mode" = test ] && [ ${#files[@]} -eq 0 ]; then
  files=("$here"/tests/*.test.mjs)
fi

fail() { echo "e2e: $*" >&2; exit 2; }
[ -x "$app" ] || fail "no application at $app (build it first)"
app=$(realpath "$app")
# Without a GPU, WebKit's GPU rasterising runs on the software GL driver, whose worker has
# crashed the web view while many thumbnails and a WebGL canvas were drawn on a busy machine;
# Skia's CPU rasteriser draws the same pages. WebGL itself still runs.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=${WEBKIT_SKIA_ENABLE_CPU_RENDERING:-1}
# The fixtures the build was configured with, unless the caller names them.
if [ -z "${WENDELARK_FIXTURES_DIR:-}" ] && [ -f "$root/build/CMakeCache.txt" ]; then
  configured=$(sed -n 's/^WENDELARK_FIXTURES_DIR:PATH=//p' "$root/build/CMakeCache.txt")
  [ -n "$configured" ] && [ -d "$configured" ] && export WENDELARK_FIXTURES_DIR=$configured
fi
for tool in Xvfb WebKitWebDriver node; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done
if [ ! -d "$here/node_modules/selenium-webdriver" ]; then
  (cd "$here" && npm ci --no-audit --no-fund) || fail "npm ci in tests/e2e failed"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/wendelark-e2e.XXXXXX")
xvfb_pid=""
driver_pid=""

stop_group() {
  # Everything the driver started (the driver and each app it launched) is in its session.
  local sid=$1 pids
  kill -TERM -- "-$sid" 2>/dev/null
  for _ in $(seq 50); do
    pids=$(ps -o pid= -s "$sid" 2>/dev/null | tr -d ' ')
    [ -z "$pids" ] && return
    sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  [ -n "$driver_pid" ] && stop_group "$driver_pid"
  if [ -n "$xvfb_pid" ]; then
    kill -TERM "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  if [ "$status" -ne 0 ]; then
    if [ -s "$tmp/driver.log" ]; then
      echo "---- driver and application output (last 60 lines of $tmp/driver.log) ----" >&2
      tail -n 60 "$tmp/driver.log" >&2
    fi
    echo "e2e: failed (status $status); logs and screenshots are in $tmp" >&2
  elif [ "${WENDELARK_E2E_KEEP:-0}" = 1 ]; then
    echo "e2e: scratch folder kept at $tmp"
  else
    rm -rf "$tmp"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Xvfb picks a free display itself and writes its number to the given descriptor.
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$tmp/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$tmp/xvfb.log" >&2; fail "Xvfb did not start"; }
  sleep 0.1
done
display=":$(tr -d '[:space:]' <"$tmp/display")"
[ "$display" != ":" ] || fail "Xvfb did not report its display"

port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
driver_url="http://127.0.0.1:$port"

mkdir -p "$tmp/appdata" "$tmp/xdg/data" "$tmp/xdg/cache" "$tmp/xdg/config" "$tmp/artifacts"
# The driver hands its own environment to the application it starts, so the app's
# settings go here: automation on, windows off screen, no single-instance gate, a
# throw-away app-data folder and the debug log switched on.
(
  cd "$tmp" || exit 1
  exec setsid env -u WAYLAND_DISPLAY \
    DISPLAY="$display" GDK_BACKEND=x11 NO_AT_BRIDGE=1 \
    XDG_DATA_HOME="$tmp/xdg/data" XDG_CACHE_HOME="$tmp/xdg/cache" XDG_CONFIG_HOME="$tmp/xdg/config" \
    WENDELARK_E2E_AUTOMATION=1 WENDELARK_E2E_HEADLESS="${WENDELARK_E2E_HEADLESS:-1}" WENDELARK_DISABLE_SINGLE_INSTANCE=1 \
    WENDELARK_APP_DATA_DIR="$tmp/appdata" WENDELARK_DEBUG_LOG=1 \
    WebKitWebDriver --host=127.0.0.1 --port="$port" --replace-on-new-session
) >"$tmp/driver.log" 2>&1 &
driver_pid=$!

node -e '
  const url = process.argv[1] + "/status";
  const deadline = Date.now() + 15000;
  (async function poll() {
    try {
      const r = await fetch(url, { signal: AbortSignal.timeout(1000) });
      if ((await r.json()).value?.ready) process.exit(0);
    } catch {}
    if (Date.now() > deadline) process.exit(1);
    setTimeout(poll, 100);
  })();' "$driver_url" || fail "WebKitWebDriver did not become ready at $driver_url"

export WENDELARK_E2E_DRIVER_URL="$driver_url"
export WENDELARK_E2E_APP="$app"
export WENDELARK_APP_DATA_DIR="$tmp/appdata"
export WENDELARK_E2E_TMP="$tmp"
export WENDELARK_E2E_DISPLAY="$display"
export WENDELARK_E2E_ARTIFACTS="$tmp/artifacts"

cd "$here" || exit 2
if [ "$mode" = bench ]; then
  node "$here/bench-transport.mjs"
elif [ "$mode" = script ]; then
  node "$script"
else
  node --test --test-concurrency=1 --test-timeout=600000 "${files[@]}"
fi
