#!/usr/bin/env bash
# The stream view and the overlay on Xvfb: the compositor tests that need an X server.
set -euo pipefail
build=${MIRUN_TEST_BUILD_DIR:?}
source "$(dirname "$0")/xvfb.sh"
# The view alone first (the overlay switch is read once per process), then with the overlay.
MIRUN_STREAM_OVERLAY=0 "$build/mirun_app_compose_tests" --gtest_filter='StreamView.View*:StreamView.OnTheCpu*' \
  2>&1 | tee "$work/view.log"
"$build/mirun_app_compose_tests" --gtest_filter='StreamView.Without*' 2>&1 | tee "$work/nocm.log"
"$build/mirun_app_compose_tests" --gtest_filter='StreamView.Overlay*' 2>&1 | tee "$work/overlay.log"
grep -q "OK \] StreamView.WithoutACompositingManager" "$work/nocm.log"
grep -q "OK \] StreamView.ViewOpensOverTheStage" "$work/view.log"
grep -q "OK \] StreamView.OnTheCpuPath" "$work/view.log"
grep -q "OK \] StreamView.OverlayShowsTheCanvas" "$work/overlay.log"
