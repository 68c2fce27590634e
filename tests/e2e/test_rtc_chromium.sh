#!/usr/bin/env bash
# Headless Chromium against our transport, in a network namespace of its own (veth_netns.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ -x /usr/bin/chromium ] || { echo "SKIP: /usr/bin/chromium is not installed"; exit 0; }
command -v unshare >/dev/null || { echo "SKIP: unshare is not installed"; exit 0; }
[ -d "$here/node_modules/playwright-core" ] || { echo "FAIL: run 'npm ci' in tests/e2e first (scripts/test does)"; exit 1; }
[ -x "${MIRUN_TEST_BUILD_DIR:?}/mirun_rtc_interop_peer" ] || { echo "FAIL: mirun_rtc_interop_peer is not built"; exit 1; }
exec timeout -k 5 100 bash "$here/veth_netns.sh" node "$here/rtc_chromium.mjs"
