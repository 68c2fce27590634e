#!/usr/bin/env bash
# Window and monitor capture on Xvfb with windows the tests open themselves.
set -euo pipefail
build=${MIRUN_TEST_BUILD_DIR:?}
source "$(dirname "$0")/xvfb.sh"
"$build/mirun_app_sources_tests" --gtest_filter='WindowCapture.*' 2>&1 | tee "$work/capture.log"
! grep -q "SKIPPED" "$work/capture.log"
