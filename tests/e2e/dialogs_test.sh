#!/usr/bin/env bash
# The installer's dialogs need a desktop: runs the dialog suite's display
# tests on a private Xvfb display and requires that none was skipped.
. "$(dirname "$0")/lib.sh" "$1"
TESTS=$(dirname "$SETUP_EXE")/tests

xvfb_start

exe=$TESTS/pkg_install_ui_test.exe
if [ -f "$exe" ]; then
    DISPLAY=$DISPLAY timeout 90 "$WINE" "$exe" --gtest_filter='UiDisplay.*' >"$E2E_DIR/out" 2>&1
    RC=$?
    OUT=$(tr -d '\r' <"$E2E_DIR/out")
    echo "$OUT"
    check_eq "exit code of pkg_install_ui_test" 0 "$RC"
    check_contains "dialog display tests passed" "[  PASSED  ]" "$OUT"
    case "$OUT" in *SKIPPED*) fail "a dialog display test was skipped" ;; esac
    case "$OUT" in *"[  FAILED  ]"*) fail "a dialog display test failed" ;; esac
else
    fail "missing $exe"
fi
finish
