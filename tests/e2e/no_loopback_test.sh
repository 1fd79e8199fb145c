#!/usr/bin/env bash
# Runs the Windows program e2e_no_loopback_test.exe in a network namespace of
# its own whose loopback interface is down, its Wine server included, so
# that every connection, to 127.0.0.1 or anywhere, fails. The program skips
# where loopback connections work: a skip fails here.
# Usage: no_loopback_test.sh SETUP_EXE (the program is in the same build tree)
TOOLS=${VIMO_TOOLS:-$(cd "$(dirname "$0")/../../tools" && pwd)}
exe=$(dirname "$1")/tests/e2e/e2e_no_loopback_test.exe
. "$TOOLS/wine-env.sh"
ns_available || { echo "FAIL: no network namespace of its own (unshare --net needs root)"; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
(ns_exec --loopback-down "$TOOLS/wine-run.sh" "$exe") 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
if grep -q '^\[  SKIPPED \]' "$out"; then
    echo "FAIL: skipped, but loopback connections should fail in this namespace"
    exit 1
fi
exit "$rc"
