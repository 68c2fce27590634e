#!/usr/bin/env bash
# The room service stops and comes back mid-session; then the media path between the programs dies
# and their connection is rebuilt.
exec bash "$(dirname "$0")/isolated.sh" room_reconnect.mjs
