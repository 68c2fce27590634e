#!/usr/bin/env bash
# Headless Chromium against our transport. Chromium will not gather loopback candidates, so the
# check runs in a network namespace of its own with one veth pair: its address is the only one
# either side can use, and nothing can leave the machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ -x /usr/bin/chromium ] || { echo "SKIP: /usr/bin/chromium is not installed"; exit 0; }
command -v unshare >/dev/null || { echo "SKIP: unshare is not installed"; exit 0; }
[ -d "$here/node_modules/playwright-core" ] || { echo "FAIL: run 'npm ci' in tests/e2e first (scripts/test does)"; exit 1; }
[ -x "${MIRUN_TEST_BUILD_DIR:?}/mirun_rtc_interop_peer" ] || { echo "FAIL: mirun_rtc_interop_peer is not built"; exit 1; }
exec timeout -k 5 100 unshare --net -- bash -c '
  set -e
  ip link set lo up
  ip link add v0 type veth peer name v1
  ip addr add 10.99.0.1/24 dev v0
  ip link set v0 up
  ip link set v1 up
  ip route add default via 10.99.0.2 dev v0
  exec node "$0"' "$here/rtc_chromium.mjs"
