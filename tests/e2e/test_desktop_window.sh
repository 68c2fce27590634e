#!/usr/bin/env bash
# The desktop window under Xvfb: "Mirun" at 1480 × 900 with a 1024 × 720 minimum, showing the boot
# page; a termination request closes it cleanly.
set -euo pipefail
build=${MIRUN_TEST_BUILD_DIR:?}
work=$(mktemp -d)
xvfb_pid=""
app_pid=""
run_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number itself and writes it to the given descriptor; the display is
# used only once a client can open it. A server that never answers is restarted once, with its log.
start_xvfb() {
  : >"$work/display"
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 300); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || return 1
  export DISPLAY=":$(head -n1 "$work/display")"
  for _ in $(seq 300); do
    xdpyinfo >/dev/null 2>&1 && return 0
    kill -0 "$xvfb_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
if ! start_xvfb; then
  echo "Xvfb did not answer; its log:"; cat "$work/xvfb.log"
  kill "$xvfb_pid" 2>/dev/null || true
  start_xvfb || { cat "$work/xvfb.log"; echo "FAIL: no X display"; exit 1; }
fi

# Started the way a user starts it, through scripts/run, when that script's build folder is the one
# under test. The signalling base points at a closed local port so no room service is started.
source_dir=${MIRUN_SOURCE_DIR:-}
export LOCALAPPDATA="$work/data" MIRUN_SHELL= MIRUN_SIGNAL_BASE=http://127.0.0.1:9
launch() {
  if [ -n "$source_dir" ] && [ "$(cd "$source_dir/build" 2>/dev/null && pwd)" = "$(cd "$build" && pwd)" ]; then
    bash "$source_dir/scripts/run" >"$work/out.log" 2>"$work/err.log" &
    run_pid=$!
    app_pid=""
    for _ in $(seq 1200); do
      app_pid=$(pgrep -P "$run_pid" -x mirun || true)
      [ -n "$app_pid" ] && break
      kill -0 "$run_pid" 2>/dev/null || { cat "$work/err.log"; echo "FAIL: scripts/run ended early"; exit 1; }
      sleep 0.1
    done
    [ -n "$app_pid" ] || { echo "FAIL: scripts/run started no program"; exit 1; }
  else
    "$build/mirun" >"$work/out.log" 2>"$work/err.log" &
    app_pid=$!
    run_pid=$app_pid
  fi
}

# Generous waits: WebKit's processes start slowly on a loaded machine. A program that could not
# open a display that answered a moment ago is started once more, on a fresh server, with the
# evidence printed.
launch
for attempt in 1 2; do
  for _ in $(seq 1200); do
    xwininfo -name Mirun >"$work/win.txt" 2>/dev/null && break 2
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$app_pid" 2>/dev/null && break
  cat "$work/err.log"; echo "display $DISPLAY, Xvfb log:"; cat "$work/xvfb.log"; xdpyinfo 2>&1 | head -n 5
  if [ "$attempt" -eq 1 ] && grep -q "cannot open the display" "$work/err.log"; then
    wait "$run_pid" 2>/dev/null || true
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    start_xvfb || { cat "$work/xvfb.log"; echo "FAIL: no X display"; exit 1; }
    launch
    continue
  fi
  echo "FAIL: program ended early"; exit 1
done
[ -s "$work/win.txt" ] || { cat "$work/err.log"; echo "FAIL: no window"; exit 1; }
grep -q "Width: 1480" "$work/win.txt" || { cat "$work/win.txt"; echo "FAIL: width"; exit 1; }
grep -q "Height: 900" "$work/win.txt" || { cat "$work/win.txt"; echo "FAIL: height"; exit 1; }
xprop -name Mirun WM_NORMAL_HINTS | grep -q "minimum size: 1024 by 720" || { echo "FAIL: minimum size"; exit 1; }

# The page has drawn once its heading and the bridge's answer make more than a blank window.
shown=""
for _ in $(seq 240); do
  import -window root "$work/shot.png"
  colours=$(convert "$work/shot.png" -crop 1480x120+0+0 -format "%k" info:)
  if [ "$colours" -gt 8 ]; then shown=1; break; fi
  sleep 0.5
done
[ -n "$shown" ] || { cat "$work/err.log"; echo "FAIL: the boot page never drew"; exit 1; }
[ -n "${MIRUN_KEEP_SHOT:-}" ] && cp "$work/shot.png" "$MIRUN_KEEP_SHOT"

kill -TERM "$app_pid"
for _ in $(seq 600); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app_pid" 2>/dev/null; then echo "FAIL: the window did not close"; exit 1; fi
wait "$run_pid" && status=0 || status=$?
app_pid=""
run_pid=""
[ "$status" -eq 0 ] || { cat "$work/err.log"; echo "FAIL: exit status $status"; exit 1; }
echo "desktop window: ok"
