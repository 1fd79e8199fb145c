#!/usr/bin/env bash
# The installer's windows need a desktop: runs the window and progress suites'
# display tests on a private Xvfb display and requires that none was skipped.
. "$(dirname "$0")/lib.sh" "$1"
TESTS=$(dirname "$SETUP_EXE")/tests

xvfb_start

for suite in pkg_install_window_test:WindowDisplay.* pkg_install_progress_test:ProgressDisplay.*; do
    exe=$TESTS/${suite%%:*}.exe
    [ -f "$exe" ] || { fail "missing $exe"; continue; }
    DISPLAY=$DISPLAY "$WINE" "$exe" --gtest_filter="${suite#*:}" >"$E2E_DIR/out" 2>&1
    RC=$?
    OUT=$(tr -d '\r' <"$E2E_DIR/out")
    echo "$OUT"
    check_eq "exit code of ${suite%%:*}" 0 "$RC"
    check_contains "${suite%%:*} display tests passed" "[  PASSED  ]" "$OUT"
    case "$OUT" in *SKIPPED*) fail "a display test of ${suite%%:*} was skipped" ;; esac
    case "$OUT" in *"[  FAILED  ]"*) fail "a display test of ${suite%%:*} failed" ;; esac
done
finish
