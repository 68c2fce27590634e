#!/usr/bin/env bash
# Cost per participant of a room of N programs beside a room of N headless Chromium pages, and how
# it grows with N (ROOM_SCALE_NS, default "2 4 8"; ROOM_SCALE_SECONDS measured per room, default
# 60). ROOM_SCALE_NS=2 ROOM_SCALE_SECONDS=10 is a quick smoke run; ROOM_SCALE_GPU=1 lets the
# programs compose on the GPU path; ROOM_SCALE_VERBOSE=1 prints the programs' load samples;
# ROOM_SCALE_PROGRAMS_ONLY=1 leaves the Chromium rooms out, to compare two builds quickly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export MIRUN_TEST_BUILD_DIR=${MIRUN_TEST_BUILD_DIR:-$root/build}
exec bash "$root/tests/e2e/isolated.sh" "$root/bench/room_scale.mjs"
