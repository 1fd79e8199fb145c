#!/usr/bin/env bash
# Runs the Windows program e2e_entry_test.exe with a system time zone that is
# not UTC, so that a log stamp in local time shows: Wine takes the system's
# zone from TZ on the Linux side.
# Usage: entry_test.sh SETUP_EXE (the program is in the same build tree)
TOOLS=${VIMO_TOOLS:-$(cd "$(dirname "$0")/../../tools" && pwd)}
TZ=America/New_York exec "$TOOLS/wine-run.sh" "$(dirname "$1")/tests/e2e/e2e_entry_test.exe"
