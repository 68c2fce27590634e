#!/usr/bin/env bash
# The room service stops and comes back mid-session.
exec bash "$(dirname "$0")/isolated.sh" room_reconnect.mjs
