#!/usr/bin/env bash
# The stage's paint rate and main-thread time per frame in headless Chromium (STAGE_BENCH_SECONDS,
# default 10), on the GPU path even on a software renderer. MIRUN_GPU=0 measures the CPU path's
# 640 x 360 preview instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export MIRUN_TEST_BUILD_DIR=${MIRUN_TEST_BUILD_DIR:-$root/build}
exec bash "$root/tests/e2e/isolated.sh" "$root/bench/stage_paint_bench.mjs"
