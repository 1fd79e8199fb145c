#!/usr/bin/env bash
# The notification-area sweep needs real windows, which Wine makes only with a
# display: runs the tray suite on a private Xvfb display and
# requires that none of them was skipped.
. "$(dirname "$0")/lib.sh" "$1"
xvfb_start
display_suite util_win32_tray_test 'Tray.*'
check_contains "tray tests passed" "[  PASSED  ] 2 tests." "$OUT"
finish
