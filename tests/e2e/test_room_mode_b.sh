#!/usr/bin/env bash
# The personal arrangement across four programs: nothing personal reaches the room, the shared one comes back exactly.
exec bash "$(dirname "$0")/isolated.sh" room_mode_b.mjs
