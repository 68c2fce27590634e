#!/usr/bin/env bash
# CPU of a program composing on the CPU with the stream view open and with a room-background video
# (STREAM_VIEW_CPU_SECONDS per phase, default 20).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export MIRUN_TEST_BUILD_DIR=${MIRUN_TEST_BUILD_DIR:-$root/build}
exec bash "$root/tests/e2e/isolated.sh" "$root/bench/stream_view_cpu.mjs"
