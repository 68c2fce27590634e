#!/usr/bin/env bash
# Two programs across a bed of network namespaces with VDE links (vde2) cut by nftables.
set -euo pipefail
for tool in vde_switch wirefilter nft nsenter setpriv; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps installs vde2 and nftables)"; exit 1; }
done
exec bash "$(dirname "$0")/isolated.sh" room_network.mjs
