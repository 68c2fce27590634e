#!/usr/bin/env bash
# Templates from the host's page and newcomers' places: no pile, no close-up left by the square template, no overlap.
exec bash "$(dirname "$0")/isolated.sh" room_look_templates.mjs
