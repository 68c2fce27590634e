#!/usr/bin/env bash
# Memory of three programs in one room, each showing the fake camera with the person cut-out
# (ROOM_MEMORY_MINUTES, default 2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export MIRUN_TEST_BUILD_DIR=${MIRUN_TEST_BUILD_DIR:-$root/build}
exec bash "$root/tests/e2e/isolated.sh" "$root/bench/room_memory.mjs"
