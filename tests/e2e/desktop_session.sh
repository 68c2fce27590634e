# Sourced by the desktop tests that drive the program's window under their own X server: a work
# folder, a shared-memory namespace $ns of its own, processes in $pids ended before the server,
# screenshots through desktop_shots.py, fail() with the program's log, and window_rect.
build=${MIRUN_TEST_BUILD_DIR:?}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
ns="desk-${work##*.}"
export MIRUN_SHM_NAMESPACE=$ns
xvfb_pid=""
pids=()
source "$here/shm_namespace.sh"
cleanup() {
  local status=$?
  end_processes "${pids[@]}"
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
  clear_namespace "$ns" "$status"
}
trap cleanup EXIT
source "$here/xvfb.sh"
# Debian's own Python: a version manager's wrapper in front of it costs seconds a call.
py=$(command -v /usr/bin/python3 || command -v python3)
shots() { "$py" "$here/desktop_shots.py" "$@"; }
fail() {
  [ -n "${MIRUN_KEEP_SHOT:-}" ] && [ -f "$work/shot.ppm" ] && cp "$work/shot.ppm" "$MIRUN_KEEP_SHOT"
  echo "--- program log"; grep -v "libEGL" "$work/err.log" | tail -n 40 || true
  echo "FAIL: $*"; exit 1
}
# The geometry of a window by its name: x y w h on the screen, or nothing.
window_rect() {
  xwininfo -name "$1" 2>/dev/null | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4}
    /Width:/{w=$2} /Height:/{h=$2} /Map State: IsViewable/{v=1} END{if (v) print x, y, w, h}' || true
}
