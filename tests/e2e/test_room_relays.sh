#!/usr/bin/env bash
# The room service's relay credentials: members only, each its own and time-limited, fetched by the programs once they are in the room.
exec bash "$(dirname "$0")/isolated.sh" room_relays.mjs
