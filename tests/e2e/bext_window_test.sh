#!/usr/bin/env bash
# The install-window search needs real top-level windows, which Wine makes
# only with a display: runs the browser-extension suite on a private Xvfb
# display and requires that none of its tests was skipped.
. "$(dirname "$0")/lib.sh" "$1"
SUITE=$(dirname "$SETUP_EXE")/tests/pkg_install_bext_test.exe
[ -f "$SUITE" ] || { echo "missing $SUITE"; exit 1; }

xvfb_start

DISPLAY=$DISPLAY "$WINE" "$SUITE" >"$E2E_DIR/out" 2>&1
RC=$?
OUT=$(tr -d '\r' <"$E2E_DIR/out")
echo "$OUT"
check_eq "exit code of the suite" 0 "$RC"
check_contains "suite passed" "[  PASSED  ]" "$OUT"
case "$OUT" in *SKIPPED*) fail "a test was skipped on the display" ;; esac
finish
