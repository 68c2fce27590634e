#!/usr/bin/env bash
# Runs of the real program, killed mid-save or ended cleanly, leave no temporary file and no
# shared-memory object behind.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/isolated.sh" leftovers.mjs
