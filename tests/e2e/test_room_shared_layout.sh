#!/usr/bin/env bash
# Pictures that are not 16:9 fill their rectangle alike on every stage; the compose lock holds every canvas against a template.
exec bash "$(dirname "$0")/isolated.sh" room_shared_layout.mjs
