#!/usr/bin/env bash
# The installer's dialogs need a desktop: runs the dialog suite's display
# tests on a private Xvfb display and requires that none was skipped.
. "$(dirname "$0")/lib.sh" "$1"
xvfb_start
display_suite pkg_install_ui_test 'UiDisplay.*:Dpi/UiFit.*'
finish
