#!/usr/bin/env bash
# What a room leaves behind on the page: menus out of the room, messages of a lifted freeze, the room's look for a participant.
exec bash "$(dirname "$0")/isolated.sh" page_room_state.mjs
