#!/usr/bin/env bash
# Compositor frames beside one live shared-memory sender (SPOUT_FPS_SIZE, default 4096x4096).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export MIRUN_TEST_BUILD_DIR=${MIRUN_TEST_BUILD_DIR:-$root/build}
exec bash "$root/tests/e2e/isolated.sh" "$root/bench/spout_sender_fps.mjs"
