#!/usr/bin/env bash
# The real program's preview WebSocket, seen from raw clients inside a network namespace of its own
# with only loopback.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec unshare --net -- bash -c 'ip link set lo up && exec node "$0"' "$here/preview_server.mjs"
