#!/usr/bin/env bash
# The install-window search needs real top-level windows, which Wine makes
# only with a display: runs the browser-extension suite on a private Xvfb
# display and requires that none of its tests was skipped.
. "$(dirname "$0")/lib.sh" "$1"
xvfb_start
display_suite pkg_install_bext_test
finish
