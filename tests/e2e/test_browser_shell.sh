#!/usr/bin/env bash
# Without a display the program serves its pages to a browser. The whole check runs in a network
# namespace of its own with only loopback, so neither the program nor Chromium can reach anything
# else.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ -d "$here/node_modules/playwright-core" ] || { echo "FAIL: run 'npm ci' in tests/e2e first (scripts/test does)"; exit 1; }
exec unshare --net -- bash -c 'ip link set lo up && exec node "$0"' "$here/browser_shell.mjs"
