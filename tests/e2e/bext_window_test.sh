#!/usr/bin/env bash
# The install-window search needs real top-level windows, which Wine makes
# only with a display: runs the browser-extension suite on a private Xvfb
# display and requires that none of its tests was skipped.
. "$(dirname "$0")/lib.sh" "$1"
SUITE=$(dirname "$SETUP_EXE")/tests/pkg_install_bext_test.exe
[ -f "$SUITE" ] || { echo "missing $SUITE"; exit 1; }

exec 3>"$E2E_DIR/display"
Xvfb -displayfd 3 -nolisten tcp >"$E2E_DIR/xvfb.log" 2>&1 &
XVFB_PID=$!
exec 3>&-
trap 'wine_prefix_stop "$WINEPREFIX"; kill $XVFB_PID 2>/dev/null; rm -rf "$E2E_DIR"' EXIT
for _ in $(seq 50); do
    [ -s "$E2E_DIR/display" ] && break
    sleep 0.1
done
[ -s "$E2E_DIR/display" ] || { echo "Xvfb did not start"; cat "$E2E_DIR/xvfb.log"; exit 1; }
export DISPLAY=:$(head -1 "$E2E_DIR/display")

DISPLAY=$DISPLAY "$WINE" "$SUITE" >"$E2E_DIR/out" 2>&1
RC=$?
OUT=$(tr -d '\r' <"$E2E_DIR/out")
echo "$OUT"
check_eq "exit code of the suite" 0 "$RC"
check_contains "suite passed" "[  PASSED  ]" "$OUT"
case "$OUT" in *SKIPPED*) fail "a test was skipped on the display" ;; esac
finish
