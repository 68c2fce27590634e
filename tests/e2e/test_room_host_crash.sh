#!/usr/bin/env bash
# A host program killed in the room: the one left takes the host role within seconds, not when the transport gives up.
exec bash "$(dirname "$0")/isolated.sh" room_host_crash.mjs
