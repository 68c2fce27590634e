#!/usr/bin/env bash
exec bash "$(dirname "$0")/isolated.sh" room_card_place.mjs
