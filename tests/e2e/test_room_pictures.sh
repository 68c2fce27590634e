#!/usr/bin/env bash
# Badges, image layers, room items and their files between two real programs in a room.
exec bash "$(dirname "$0")/isolated.sh" room_pictures.mjs
