#!/usr/bin/env bash
exec bash "$(dirname "$0")/isolated.sh" camera_cutout.mjs
