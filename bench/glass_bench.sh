#!/usr/bin/env bash
# Glass to glass at 720p30 on this machine, ours beside Chromium's in the same run:
# BM_GlassToGlass720p30 (two processes over the real transport on loopback) and two Chromium pages
# sending a canvas stream (glass_chromium.mjs, GLASS_BENCH_PICTURES pictures, default 300), the
# latter in a network namespace of its own (tests/e2e/veth_netns.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MIRUN_TEST_BUILD_DIR:-$root/build}
[ -x "$build/bench/mirun_bench_publish" ] || { echo "FAIL: $build/bench/mirun_bench_publish is not built"; exit 1; }
[ -d "$root/tests/e2e/node_modules/playwright-core" ] || { echo "FAIL: run 'npm ci' in tests/e2e first"; exit 1; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/mirun_bench_publish" --benchmark_filter='BM_GlassToGlass720p30' 2>&1 | grep -E '^BM_|^Load'
bash "$root/tests/e2e/veth_netns.sh" node "$root/bench/glass_chromium.mjs"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
