#!/usr/bin/env bash
exec bash "$(dirname "$0")/isolated.sh" room_identity.mjs
