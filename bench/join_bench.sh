#!/usr/bin/env bash
# Join and host hand-over times of two programs on loopback (JOIN_BENCH_ROUNDS, default 3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export MIRUN_TEST_BUILD_DIR=${MIRUN_TEST_BUILD_DIR:-$root/build}
exec bash "$root/tests/e2e/isolated.sh" "$root/bench/join_bench.mjs"
