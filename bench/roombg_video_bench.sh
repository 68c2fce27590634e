#!/usr/bin/env bash
# An almost 8 MB 1080p background video sent between two programs on loopback, then looped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export MIRUN_TEST_BUILD_DIR=${MIRUN_TEST_BUILD_DIR:-$root/build}
exec bash "$root/tests/e2e/isolated.sh" "$root/bench/roombg_video_bench.mjs"
