#!/usr/bin/env bash
# The host's arrangement written as it changes: killed, restarted and back first, the host puts the member where it stood.
exec bash "$(dirname "$0")/isolated.sh" room_crash_memory.mjs
