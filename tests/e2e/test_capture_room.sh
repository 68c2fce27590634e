#!/usr/bin/env bash
exec bash "$(dirname "$0")/isolated.sh" capture_room.mjs
