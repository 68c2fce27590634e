#!/usr/bin/env bash
exec bash "$(dirname "$0")/isolated.sh" page_share.mjs
