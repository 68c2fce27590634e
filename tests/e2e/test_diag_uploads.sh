#!/usr/bin/env bash
# Diagnostic uploads of real programs to the local room service.
exec bash "$(dirname "$0")/isolated.sh" diag_uploads.mjs
