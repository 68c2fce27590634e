#!/usr/bin/env bash
# The desktop window under Xvfb: "Mirun" at 1480 × 900 with a 1024 × 720 minimum, showing the entry
# screen; a click on join with no code shows the program's refusal; a termination request closes it
# cleanly.
set -euo pipefail
build=${MIRUN_TEST_BUILD_DIR:?}
work=$(mktemp -d)
ns="desk-${work##*.}"
export MIRUN_SHM_NAMESPACE=$ns
xvfb_pid=""
app_pid=""
run_pid=""
source "$(dirname "$0")/shm_namespace.sh"
cleanup() {
  local status=$?
  end_processes $app_pid $run_pid
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
  clear_namespace "$ns" "$status"
}
trap cleanup EXIT

source "$(dirname "$0")/xvfb.sh"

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

# Reads a screenshot of the window: the page's background at the window's edges, the wide
# "create" button centred in the card, the narrow "join" button (its centre printed), and how many
# pixels have the error line's colour.
shot_facts() {
  convert "$1" -crop 1480x900+0+0 +repage ppm:- | python3 -c '
import sys
data = sys.stdin.buffer.read()
parts = data.split(maxsplit=4)
w, h, px = int(parts[1]), int(parts[2]), parts[4]
def at(x, y):
    i = (y * w + x) * 3
    return tuple(px[i:i + 3])
def xs_of(y, colour):
    row, out, i = px[y * w * 3:(y + 1) * w * 3], [], -1
    while True:
        i = row.find(colour, i + 1)
        if i < 0: return out
        if i % 3 == 0: out.append(i // 3)
near = lambda c, t: all(abs(a - b) <= 4 for a, b in zip(c, t))
edges = all(near(at(x, y), (0x15, 0x16, 0x1c)) for x, y in ((8, 880), (1470, 880), (740, 890), (8, 300)))
wide, narrow, errors = [], [], 0
for y in range(h):
    xs = xs_of(y, bytes((0x7c, 0x6a, 0xff)))
    errors += len(xs_of(y, bytes((0xff, 0x5a, 0x5f))))
    if len(xs) > 300: wide.append((y, min(xs), max(xs)))
    elif xs and wide and max(xs) - min(xs) < 150: narrow.append((y, sum(xs) // len(xs)))
create_centred = bool(wide) and all(abs((a + b) / 2 - 740) <= 20 for _, a, b in wide)
join = (sum(x for _, x in narrow) // len(narrow), sum(y for y, _ in narrow) // len(narrow)) if len(narrow) > 8 else (0, 0)
print(int(edges), int(create_centred), join[0], join[1], errors)
'
}

# The entry screen has drawn once its background, the create button and the join button show.
facts=""
for _ in $(seq 240); do
  import -window root "$work/shot.png"
  facts=$(shot_facts "$work/shot.png")
  read -r edges centred join_x join_y errors <<<"$facts"
  if [ "$edges" = 1 ] && [ "$centred" = 1 ] && [ "$join_x" -gt 0 ]; then break; fi
  sleep 0.5
done
[ -n "${MIRUN_KEEP_SHOT:-}" ] && cp "$work/shot.png" "$MIRUN_KEEP_SHOT"
[ "$edges" = 1 ] && [ "$centred" = 1 ] && [ "$join_x" -gt 0 ] || { cat "$work/err.log"; echo "FAIL: the entry screen never drew ($facts)"; exit 1; }
[ "$errors" -eq 0 ] || { echo "FAIL: an error line before any join ($facts)"; exit 1; }

# The code field is empty: a click on join shows the program's refusal on the error line.
xdotool mousemove --sync "$join_x" "$join_y" click 1
shown=""
for _ in $(seq 60); do
  import -window root "$work/after.png"
  read -r _ _ _ _ errors <<<"$(shot_facts "$work/after.png")"
  if [ "$errors" -gt 40 ]; then shown=1; break; fi
  sleep 0.5
done
[ -n "${MIRUN_KEEP_SHOT:-}" ] && cp "$work/after.png" "${MIRUN_KEEP_SHOT%.png}-join.png"
[ -n "$shown" ] || { cat "$work/err.log"; echo "FAIL: no error text after join (join at $join_x,$join_y)"; exit 1; }

kill -TERM "$app_pid"
for _ in $(seq 600); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app_pid" 2>/dev/null; then echo "FAIL: the window did not close"; exit 1; fi
wait "$run_pid" && status=0 || status=$?
app_pid=""
run_pid=""
[ "$status" -eq 0 ] || { cat "$work/err.log"; echo "FAIL: exit status $status"; exit 1; }
echo "desktop window: ok"
