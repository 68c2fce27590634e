#!/usr/bin/env bash
# The desktop window under a window manager with a compositing manager, as a desktop runs it
# (openbox and xcompmgr under Xvfb). The transparent stream overlay opens at the start and lies over
# the window; a window manager frames it, and the frame must let clicks and keys through as the
# overlay itself does: a click into the entry screen's name field, typing and a click on "create"
# reach the page, which enters a room under the typed name.
set -euo pipefail
source "$(dirname "$0")/desktop_session.sh"
# A screenshot of the main window's area, wherever the window manager put it.
shoot() { import -window root -crop "${win_w}x${win_h}+${win_x}+${win_y}" +repage -depth 8 "ppm:$work/shot.ppm"; }

openbox >"$work/wm.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" || { cat "$work/wm.log"; echo "FAIL: no window manager"; exit 1; }
xcompmgr >"$work/cm.log" 2>&1 &
pids+=($!)
# It names a window of its own once it holds the compositing selection.
for _ in $(seq 300); do
  [ -n "$(xdotool search --name '^xcompmgr$' 2>/dev/null || true)" ] && break
  sleep 0.1
done

"$build/mirun-room-service" --host 127.0.0.1 --port 0 --data "$work/service" >"$work/service.log" 2>&1 &
pids+=($!)
port=""
for _ in $(seq 200); do
  port=$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\)$|\1|p' "$work/service.log" | head -n1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/service.log"; echo "FAIL: no room service"; exit 1; }

mkdir -p "$work/data/Mirun"
echo '{"name":"","title":"","room":"","bg_on":false,"bg_c1":"#7c6aff","bg_c2":"#6affd4","bg_grad":false,"bg_dir":1}' \
  >"$work/data/Mirun/entry.json"
# The overlay is made on the GPU path, on a software renderer too.
LOCALAPPDATA="$work/data" MIRUN_SHELL= MIRUN_SIGNAL_BASE="http://127.0.0.1:$port" MIRUN_ICE_LOOPBACK=1 \
  MIRUN_NO_ANALYTICS=1 MIRUN_FAKE_MIC=0@0 MIRUN_LOG=info MIRUN_GPU_SOFTWARE=1 \
  "$build/mirun" >"$work/out.log" 2>"$work/err.log" &
app_pid=$!
pids+=($app_pid)

# Where the name field and "create" are on the screen now, or 1 (the window manager may still be
# placing the window, so this is read again before every attempt).
find_entry() {
  win=$(window_rect Mirun)
  [ -n "$win" ] || return 1
  read -r win_x win_y win_w win_h <<<"$win"
  shoot
  read -r -a field <<<"$(shots field "$work/shot.ppm")"
  read -r -a create <<<"$(shots entry "$work/shot.ppm")"
  [ "${field[0]}" -gt 0 ] && [ "${create[0]}" -gt 0 ] || return 1
  fx=$((win_x + field[0])) fy=$((win_y + field[1]))
  cx=$((win_x + create[0])) cy=$((win_y + create[1]))
}

# The entry screen has drawn and the overlay lies over its name field.
overlay=""
for _ in $(seq 240); do
  kill -0 "$app_pid" 2>/dev/null || fail "the program ended early"
  overlay=$(window_rect "Mirun Stream Mode")
  find_entry && [ -n "$overlay" ] && break
  sleep 0.5
done
find_entry || fail "no entry screen"
grep -q "stream overlay: opened" "$work/err.log" || fail "the overlay did not open"
read -r ov_x ov_y ov_w ov_h <<<"$overlay"
[ "$fx" -ge "$ov_x" ] && [ "$fx" -lt "$((ov_x + ov_w))" ] && [ "$fy" -ge "$ov_y" ] && [ "$fy" -lt "$((ov_y + ov_h))" ] ||
  fail "the overlay at $overlay does not cover the name field at $fx $fy"

# A click into the field, the name typed, and "create": the room is entered under that name.
joined=""
for _ in 1 2 3; do
  find_entry || { sleep 1; continue; }
  xdotool mousemove --sync "$fx" "$fy" click 1
  sleep 0.3
  xdotool key --clearmodifiers ctrl+a BackSpace
  xdotool type --delay 30 "Typed Through"
  sleep 0.3
  xdotool mousemove --sync "$cx" "$cy" click 1
  for _ in $(seq 40); do
    grep -q '"name": *"Typed Through"' "$work/data/Mirun/entry.json" && { joined=1; break 2; }
    sleep 0.5
  done
done
[ -n "$joined" ] || fail "the typed name never reached the program: $(cat "$work/data/Mirun/entry.json")"

kill -TERM "$app_pid"
for _ in $(seq 600); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "the program did not end"
wait "$app_pid" && status=0 || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
echo "desktop window under a window manager: ok"
