#!/usr/bin/env bash
# The desktop window's bridge on Xvfb: a command that allows the largest picture gets it whole, an
# ordinary command refuses the same body.
set -euo pipefail
build=${MIRUN_TEST_BUILD_DIR:?}
source "$(dirname "$0")/xvfb.sh"
"$build/mirun_platform_tests" --gtest_filter='WebKitBridge.*' 2>&1 | tee "$work/bridge.log"
! grep -q "SKIPPED" "$work/bridge.log"
