#!/usr/bin/env bash
exec bash "$(dirname "$0")/isolated.sh" obs_studio.mjs
