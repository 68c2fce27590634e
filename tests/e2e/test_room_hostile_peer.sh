#!/usr/bin/env bash
# The hostile-peer room test in a network namespace of its own with one veth address (veth_netns.sh),
# the only one on which Chromium gathers candidates, and a PID namespace that ends what it leaves.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ -x /usr/bin/chromium ] || { echo "SKIP: /usr/bin/chromium is not installed"; exit 0; }
[ -d "$here/node_modules/playwright-core" ] || { echo "FAIL: run 'npm ci' in tests/e2e first (scripts/test does)"; exit 1; }
exec bash "$here/veth_netns.sh" unshare --pid --fork --kill-child --mount-proc -- \
  node --experimental-websocket --no-warnings "$here/room_hostile_peer.mjs"
