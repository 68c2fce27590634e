#!/usr/bin/env bash
# Runs a command in a network namespace of its own with one veth pair, 10.99.0.1 with a default
# route through it: Chromium gathers no loopback candidates and only gathers on an interface with
# a route, so that address is the only one either side can use, and nothing can leave the machine.
set -euo pipefail
exec unshare --net -- bash -c '
  set -e
  ip link set lo up
  ip link add v0 type veth peer name v1
  ip addr add 10.99.0.1/24 dev v0
  ip link set v0 up
  ip link set v1 up
  ip route add default via 10.99.0.2 dev v0
  exec "$@"' bash "$@"
