#!/usr/bin/env bash
# The room-item shrinker and the background decode in headless Chromium (PICTURES_BENCH_RUNS,
# default 3). Needs a build (for the fetched PNG encoder) and tests/e2e's npm packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export MIRUN_TEST_BUILD_DIR=${MIRUN_TEST_BUILD_DIR:-$root/build}
exec bash "$root/tests/e2e/isolated.sh" "$root/bench/pictures_page_bench.mjs"
