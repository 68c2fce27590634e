#!/usr/bin/env bash
# The reconnect soak at length: a peer leaves and rejoins every 5 s for SOAK_MINUTES (default 10),
# then both programs' threads, descriptors and memory are compared with their start.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export MIRUN_TEST_BUILD_DIR=${MIRUN_TEST_BUILD_DIR:-$root/build}
export MIRUN_SOAK_MINUTES=${SOAK_MINUTES:-10}
exec bash "$root/tests/e2e/isolated.sh" "$root/tests/e2e/room_soak.mjs"
