#!/usr/bin/env bash
# The live preview of a real program inside a room and after it leaves.
exec bash "$(cd "$(dirname "$0")" && pwd)/isolated.sh" preview_session.mjs
