#!/usr/bin/env bash
# Window and monitor capture on Xvfb with windows the tests open themselves.
set -euo pipefail
build=${MIRUN_TEST_BUILD_DIR:?}
work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/xvfb.sh"
"$build/mirun_app_sources_tests" --gtest_filter='WindowCapture.*' 2>&1 | tee "$work/capture.log"
! grep -q "SKIPPED" "$work/capture.log"
