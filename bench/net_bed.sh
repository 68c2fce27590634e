#!/usr/bin/env bash
# Programs beside Chromium across the links of a home connection (net_bed.mjs): clean, 1 % loss
# 20 ms, 3 % loss 50 ms ± 5, a 3 s outage, the sender's uplink at 2 Mbit/s, and 3 participants at
# 3 Mbit/s per uplink, on a bed of network namespaces with VDE links (vde2, nftables).
# NET_BED_SECONDS sets the time measured per condition (default 20); NET_BED_ONLY=clean,uplink runs
# only the conditions whose names hold one of those words.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export MIRUN_TEST_BUILD_DIR=${MIRUN_TEST_BUILD_DIR:-$root/build}
[ -x /usr/bin/chromium ] || { echo "FAIL: /usr/bin/chromium is not installed"; exit 1; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
bash "$root/tests/e2e/isolated.sh" "$root/bench/net_bed.mjs"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
