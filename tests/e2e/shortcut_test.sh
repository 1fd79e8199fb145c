#!/usr/bin/env bash
# The notification-area sweep needs real windows, which Wine makes only with a
# display: runs the shortcut suite's tray tests on a private Xvfb display and
# requires that none of them was skipped.
. "$(dirname "$0")/lib.sh" "$1"
SUITE=$(dirname "$SETUP_EXE")/tests/util_win32_shortcut_test.exe
[ -f "$SUITE" ] || { echo "missing $SUITE"; exit 1; }

xvfb_start

DISPLAY=$DISPLAY "$WINE" "$SUITE" --gtest_filter='Tray.*' >"$E2E_DIR/out" 2>&1
RC=$?
OUT=$(tr -d '\r' <"$E2E_DIR/out")
echo "$OUT"
check_eq "exit code of the tray tests" 0 "$RC"
check_contains "tray tests passed" "[  PASSED  ] 2 tests." "$OUT"
case "$OUT" in *SKIPPED*) fail "a tray test was skipped on the display" ;; esac
finish
