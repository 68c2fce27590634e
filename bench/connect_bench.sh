#!/usr/bin/env bash
# Connect time on this machine, ours beside Chromium's in the same run: BM_ConnectLoopback (two
# transports in one process, loopback ICE) and two Chromium peer connections of the same shape
# (connect_bench.mjs, CONNECT_BENCH_ROUNDS rounds, default 5). Both run in one network namespace
# of their own (tests/e2e/veth_netns.sh), since Chromium gathers no loopback candidates.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MIRUN_TEST_BUILD_DIR:-$root/build}
[ -x "$build/bench/mirun_bench_rtc" ] || { echo "FAIL: $build/bench/mirun_bench_rtc is not built"; exit 1; }
[ -d "$root/tests/e2e/node_modules/playwright-core" ] || { echo "FAIL: run 'npm ci' in tests/e2e first"; exit 1; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
bash "$root/tests/e2e/veth_netns.sh" bash -c '
  "$1/bench/mirun_bench_rtc" --benchmark_filter="BM_ConnectLoopback/" 2>&1 | grep -E "BM_|^Load"
  node "$2/bench/connect_bench.mjs"' bash "$build" "$root"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
