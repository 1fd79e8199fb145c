#!/usr/bin/env bash
# Runs the Windows program e2e_windows_test.exe (setup.exe's manifest, and
# its windows at 144 DPI) on a private X display, which Wine needs to draw
# windows: the display first, as Wine's desktop process starts with the
# first program.
. "$(dirname "$0")/lib.sh" "$1"
xvfb_start
program=$(dirname "$SETUP_EXE")/tests/e2e/e2e_windows_test.exe
timeout 500 "$WINE" "$program" >"$E2E_DIR/out" 2>&1
RC=$?
tr -d '\r' <"$E2E_DIR/out"
check_eq "exit code of e2e_windows_test.exe" 0 "$RC"
grep -q 'SKIPPED' "$E2E_DIR/out" && fail "e2e_windows_test.exe skipped a test"
finish
