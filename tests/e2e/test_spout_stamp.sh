#!/usr/bin/env bash
exec bash "$(dirname "$0")/isolated.sh" spout_stamp.mjs
