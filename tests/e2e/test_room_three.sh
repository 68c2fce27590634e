#!/usr/bin/env bash
# A third participant: offers, names and speaking.
exec bash "$(dirname "$0")/isolated.sh" room_three.mjs
