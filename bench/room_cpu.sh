#!/usr/bin/env bash
# CPU of two default programs in one room on loopback (ROOM_CPU_SECONDS, default 30).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export MIRUN_TEST_BUILD_DIR=${MIRUN_TEST_BUILD_DIR:-$root/build}
exec bash "$root/tests/e2e/isolated.sh" "$root/bench/room_cpu.mjs"
