#!/usr/bin/env bash
# The installer's windows need a desktop: runs the window and progress suites'
# display tests on a private Xvfb display and requires that none was skipped.
. "$(dirname "$0")/lib.sh" "$1"
xvfb_start
display_suite pkg_install_window_test 'WindowDisplay.*'
display_suite pkg_install_progress_test 'ProgressDisplay.*'
finish
