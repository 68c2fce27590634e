#!/usr/bin/env bash
# The own layer in a room: entry name, title and background, the kept badge, the remembered own place and name-card style, the source asked again after leaving.
exec bash "$(dirname "$0")/isolated.sh" room_own.mjs
