#!/usr/bin/env bash
# Stream mode in the desktop window under Xvfb, driven the way a user drives it: another program's
# Spout sender becomes the layer, "create" enters a room on the local room service, and the
# stream-mode button opens the stream view over the stage. The view sits where the page's stage
# is and shows "Mirun Out" (read with the program's own Spout code); the overlay above it is
# transparent where the canvas is; the preview stops while the view is open; left and right
# presses on the view reach the page, releases and the middle button do not; leaving closes the
# view, clears the overlay and stream mode stays off when the room is entered again.
set -euo pipefail
source "$(dirname "$0")/desktop_session.sh"
shoot() { import -window root -crop 1480x900+0+0 -depth 8 "ppm:$work/shot.ppm"; }
# Waits up to $1 half-seconds for the room screen's facts to satisfy $2 (an expression over them).
room_until() {
  local tries=$1 cond=$2
  for _ in $(seq "$tries"); do
    shoot
    read -r stream_x stream_y lit leave_x leave_y banner stage_x stage_y stage_w stage_h <<<"$(shots room "$work/shot.ppm")"
    if eval "$cond"; then return 0; fi
    sleep 0.5
  done
  return 1
}
window_id() { xwininfo -name "$1" 2>/dev/null | awk '/Window id:/{print $4}' || true; }
grab_canvas() { "$build/mirun_spout_probe" grab "Mirun Out" "$work/canvas.pam"; }
# Binary preview frames one client receives in $1 ms.
preview_frames() {
  node --experimental-websocket --no-warnings -e '
    const ws = new WebSocket(process.argv[1]);
    ws.binaryType = "arraybuffer";
    let n = 0, open = false;
    ws.onopen = () => { open = true; setTimeout(() => { console.log(n); process.exit(0); }, Number(process.argv[2])); };
    ws.onmessage = (e) => { if (e.data.byteLength > 8) n++; };
    setTimeout(() => { if (!open) { console.log(-1); process.exit(0); } }, 20000);' "$preview_url" "$1"
}

# A compositing manager, as a desktop has: without one the overlay rightly refuses to open.
xcompmgr >"$work/cm.log" 2>&1 &
pids+=($!)
sleep 1  # it takes the selection at once; the program looks for it seconds later

"$build/mirun-room-service" --host 127.0.0.1 --port 0 --data "$work/service" >"$work/service.log" 2>&1 &
pids+=($!)
port=""
for _ in $(seq 200); do
  port=$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\)$|\1|p' "$work/service.log" | head -n1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/service.log"; echo "FAIL: no room service"; exit 1; }

"$build/mirun_spout_probe" send "Test Pattern" >"$work/probe.log" 2>&1 &
pids+=($!)

mkdir -p "$work/data/Mirun"
echo '{"name":"Streamer","title":"","room":"","bg_on":false,"bg_c1":"#7c6aff","bg_c2":"#6affd4","bg_grad":false,"bg_dir":1}' \
  >"$work/data/Mirun/entry.json"
# On the path this machine composes on by default.
LOCALAPPDATA="$work/data" MIRUN_SHELL= MIRUN_SIGNAL_BASE="http://127.0.0.1:$port" MIRUN_ICE_LOOPBACK=1 \
  MIRUN_NO_ANALYTICS=1 MIRUN_FAKE_MIC=0@0 MIRUN_LOG=info \
  "$build/mirun" >"$work/out.log" 2>"$work/err.log" &
app_pid=$!
pids+=($app_pid)

# The entry screen, then a room of its own.
# Clicks "create" once the entry screen shows (generous: WebKit starts slowly on a busy machine).
# The page lays itself out again while it starts, so the button is looked for afresh before each
# click and clicked only where two looks in a row found it; a click the page let pass is clicked
# again, but only while the entry screen still shows.
room_shown() { [ "$stream_x" -gt 0 ] && [ "$stage_w" -gt 600 ]; }
create_room() {
  local create=(0 0) seen="" clicks=0
  for _ in $(seq 300); do
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended early"
    if xwininfo -name Mirun >/dev/null 2>&1; then
      shoot
      read -r stream_x stream_y lit leave_x leave_y banner stage_x stage_y stage_w stage_h <<<"$(shots room "$work/shot.ppm")"
      room_shown && return 0
      read -r -a create <<<"$(shots entry "$work/shot.ppm")"
      if [ "${create[0]}" -le 0 ]; then
        seen=""
      elif [ "$seen" != "${create[*]}" ]; then
        seen="${create[*]}"
      elif [ "$clicks" -lt 6 ]; then
        xdotool mousemove --sync "${create[0]}" "${create[1]}" click 1
        clicks=$((clicks + 1))
        seen=""
        room_until 20 room_shown && return 0
        continue
      fi
    fi
    sleep 0.5
  done
  [ "$clicks" -gt 0 ] || fail "no entry screen ($1)"
  fail "no room screen ($1) after $clicks clicks"
}
create_room "at the start"
read -r stage0_x stage0_y stage0_w stage0_h <<<"$stage_x $stage_y $stage_w $stage_h"
# The program prints the preview's address, token included, beside where a shell prints its own.
preview_url=$(sed -n 's|^Mirun preview: \(ws://127.0.0.1:[0-9]*/[0-9a-f]*/\)$|\1|p' "$work/out.log" | head -n1)
[ -n "$preview_url" ] || fail "no preview address printed"
# The foreign sender has become a layer of the canvas.
seen=""
for _ in $(seq 120); do
  if grab_canvas 2>/dev/null; then
    read -r opaque top bottom <<<"$(shots canvas "$work/canvas.pam")"
    if [ "$opaque" -gt 100 ] && [ "$top" = 1 ] && [ "$bottom" = 1 ]; then seen=1; break; fi
  fi
  sleep 0.5
done
[ -n "$seen" ] || fail "the sender never showed on \"Mirun Out\""
[ "$(preview_frames 1500)" -gt 0 ] || fail "no preview frames before stream mode"

# Stream mode on: the view covers the page's stage and the button shows it on.
# A click the busy page lets pass is clicked again, but only while the button still shows it off.
view=""
for _ in 1 2 3 4; do
  xdotool mousemove --sync "$stream_x" "$stream_y" click 1
  for _ in $(seq 40); do
    view=$(window_rect "Mirun Stream View")
    [ -n "$view" ] && break 2
    sleep 0.5
  done
  room_until 1 '[ "$lit" = 1 ]' && break
done
for _ in $(seq 120); do
  [ -n "$view" ] && break
  sleep 0.5
  view=$(window_rect "Mirun Stream View")
done
[ -n "$view" ] || fail "no stream view window"
room_until 60 '[ "$lit" = 1 ]' || fail "the stream-mode button never showed stream mode on"
grep -q "stream view: opened w=1280 h=720" "$work/err.log" || fail "no opening line"
# The header may wrap once the button names stream mode on, moving the stage's top down by a
# row or two; the stage then keeps its height, or its bottom edge give or take the footer's own
# reflow (seen: 10 px). The window opens before the page's rectangle reaches it, so its first
# size may be a placeholder.
near() { local d=$(($1 - $2)); [ "${d#-}" -le 2 ]; }
over_stage() {
  read -r view_x view_y view_w view_h <<<"$view"
  near "$view_x" "$stage0_x" && near "$view_w" "$stage0_w" || return 1
  [ "$((view_y - stage0_y))" -ge -2 ] && [ "$((view_y - stage0_y))" -le 140 ] || return 1
  local bottom=$((view_y + view_h - stage0_y - stage0_h))
  near "$view_h" "$stage0_h" || [ "${bottom#-}" -le 16 ]
}
for _ in $(seq 60); do
  over_stage && break
  sleep 0.5
  view=$(window_rect "Mirun Stream View")
done
over_stage || fail "view at $view, the stage at $stage0_x $stage0_y $stage0_w $stage0_h"

# Its pixels are the canvas's, and the overlay's alpha is the canvas's.
xmove() { xdotool mousemove --sync "$1" "$2"; }
xmove 2 890  # the pointer off the view, so no tooltip or cursor lies over it
same=""
for _ in $(seq 60); do
  grab_canvas && xwd -silent -id "$(window_id "Mirun Stream View")" -out "$work/view.xwd" &&
    shots view "$work/view.xwd" "$work/canvas.pam" >"$work/view.txt" && { same=1; break; }
  sleep 0.5
done
[ -n "$same" ] || fail "the view does not show the canvas: $(cat "$work/view.txt")"
# Both follow the stage, which moves when the header wraps: they meet again after a move.
for _ in $(seq 60); do
  view=$(window_rect "Mirun Stream View")
  overlay=$(window_rect "Mirun Stream Mode")
  [ -n "$view" ] && [ "$overlay" = "$view" ] && break
  sleep 0.5
done
[ "$overlay" = "$view" ] || fail "overlay at '$overlay', the view at '$view'"
read -r view_x view_y view_w view_h <<<"$view"
grep -q "stream overlay: open failed" "$work/err.log" && fail "the overlay did not open"
clear=""
for _ in $(seq 60); do
  xwd -silent -id "$(window_id "Mirun Stream Mode")" -out "$work/overlay.xwd" &&
    shots overlay "$work/overlay.xwd" "$work/canvas.pam" >"$work/overlay.txt" && { clear=1; break; }
  sleep 0.5
done
[ -n "$clear" ] || fail "the overlay's alpha is not the canvas's: $(cat "$work/overlay.txt")"

# No preview while the view is open.
frames=$(preview_frames 3000)
[ "$frames" = 0 ] || fail "$frames preview frames while the view is open"

# Presses on the view: the page shows its banner for each left or right press only.
banner_within() {  # $1 half-seconds
  for _ in $(seq "$1"); do
    shoot
    read -r _ _ _ _ _ banner _ <<<"$(shots room "$work/shot.ppm")"
    [ "$banner" = 1 ] && return 0
    sleep 0.5
  done
  return 1
}
banner_gone() { room_until 40 '[ "$banner" = 0 ]' || fail "the banner stays"; }
cx=$((view_x + view_w / 2)) cy=$((view_y + view_h / 2))
xmove "$cx" "$cy"
banner_within 4 && fail "a banner before any press"
xdotool mousedown 1
banner_within 40 || fail "no banner after a left press"
banner_gone
xdotool mouseup 1
banner_within 6 && fail "a release counted"
xdotool click 2
banner_within 6 && fail "a middle press counted"
xdotool click 3
banner_within 40 || fail "no banner after a right press"
banner_gone

# Leaving closes the view (the log offer answered no) and clears the overlay.
room_until 10 '[ "$leave_x" -gt 0 ]' || fail "no leave button"
xmove "$leave_x" "$leave_y"
xdotool click 1
closed=""
for _ in $(seq 60); do
  [ -z "$(window_rect "Mirun Stream View")" ] && { closed=1; break; }
  xdotool key Escape
  sleep 0.5
done
[ -n "$closed" ] || fail "the view stayed open after leaving"
grep -q "stream view: closed" "$work/err.log" || fail "no closing line"
clear=""
for _ in $(seq 60); do
  xwd -silent -id "$(window_id "Mirun Stream Mode")" -out "$work/overlay.xwd" &&
    shots overlay "$work/overlay.xwd" >"$work/overlay.txt" && { clear=1; break; }
  sleep 0.5
done
[ -n "$clear" ] || fail "the overlay is not transparent after leaving: $(cat "$work/overlay.txt")"

# Entering again: stream mode is off, so no view opens.
create_room "after leaving"
sleep 2
room_until 1 '[ "$lit" = 0 ]' || fail "stream mode came back on"
[ -z "$(window_rect "Mirun Stream View")" ] || fail "the view opened again by itself"
[ "$(grep -c "stream view: opened" "$work/err.log")" = 1 ] || fail "the view opened again by itself"

kill -TERM "$app_pid"
for _ in $(seq 600); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "the program did not end"
wait "$app_pid" && status=0 || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
echo "desktop stream view: ok"
