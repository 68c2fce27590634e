# Sourced by the tests that need an X server; sets $xvfb_pid and DISPLAY. A caller without a $work
# folder of its own gets one, removed with the server when the script ends.
if [ -z "${work:-}" ]; then
  work=$(mktemp -d)
  xvfb_pid=""
  xvfb_cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
  }
  trap xvfb_cleanup EXIT
fi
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
