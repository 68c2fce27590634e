#!/usr/bin/env bash
# Runs one room test or benchmark script in a network namespace with only loopback and a PID
# namespace of its own: nothing reaches beyond this machine, and whatever the script leaves
# running ends with it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ -d "$here/node_modules/playwright-core" ] || { echo "FAIL: run 'npm ci' in tests/e2e first (scripts/test does)"; exit 1; }
script=$1
shift
case $script in /*) ;; *) script="$here/$script" ;; esac
exec unshare --net --pid --fork --kill-child --mount-proc -- \
  bash -c 'ip link set lo up && exec node --experimental-websocket --no-warnings "$@"' bash "$script" "$@"
