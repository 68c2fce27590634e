#!/usr/bin/env bash
# The shared layout across four programs: arranging, snapshot, compose lock and crops, host hand-over, nonsense, remembered places.
exec bash "$(dirname "$0")/isolated.sh" room_layout.mjs
