#!/usr/bin/env bash
# Peers leave and rejoin many times; the programs' threads, descriptors and memory stay put.
exec bash "$(dirname "$0")/isolated.sh" room_soak.mjs
