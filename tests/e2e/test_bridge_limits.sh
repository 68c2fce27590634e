#!/usr/bin/env bash
# The bridge and the data files under hostile input, in a network namespace with only loopback.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec unshare --net -- bash -c 'ip link set lo up && exec node "$0"' "$here/bridge_limits.mjs"
