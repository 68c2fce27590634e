#!/usr/bin/env bash
# The OBS plug-in loaded by libobs on Xvfb.
set -euo pipefail
build=${MIRUN_TEST_BUILD_DIR:?}
source "${MIRUN_SOURCE_DIR:?}/tests/e2e/xvfb.sh"
"$build/mirun_obs_plugin_tests" 2>&1 | tee "$work/obs.log"
! grep -q "SKIPPED" "$work/obs.log"
