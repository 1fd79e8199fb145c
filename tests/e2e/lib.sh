# Shared by the thin end-to-end wrappers (what only the Linux side can give
# a suite: a display, a signing tool, a drive, a time zone): a Wine prefix
# of the suite's own, copied from the cached template, and checks.
# Usage: . lib.sh SETUP_EXE (the suite's one argument), first thing: the
# suite runs again from the start in namespaces of its own (suite_isolate in
# wine-env.sh), where its loopback ports are its own and whatever it starts
# ends with it.
set -u
TOOLS=${VIMO_TOOLS:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tools" && pwd)}
. "$TOOLS/wine-env.sh"
suite_isolate "$0" "$@"
wine_test_env
SETUP_EXE=$(realpath "$1")
E2E_DIR=$(mktemp -d /tmp/vimo-e2e.XXXXXX)
export WINEPREFIX=$E2E_DIR/pfx
wine_prefix_new "$WINEPREFIX"
trap 'wine_prefix_stop "$WINEPREFIX"; rm -rf "$E2E_DIR"' EXIT
FAILS=0

fail() {
    echo "FAIL: $*"
    FAILS=$((FAILS + 1))
}
check_eq() { # what expected actual
    [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}
check_contains() { # what needle haystack
    case "$3" in *"$2"*) ;; *) fail "$1: [$2] not in [$3]" ;; esac
}
finish() {
    [ "$FAILS" -eq 0 ] && echo "all checks passed" || echo "$FAILS check(s) failed"
    [ "$FAILS" -eq 0 ]
}

# xvfb_start: a private X display for suites whose windows must really be
# drawn; exports DISPLAY and stops the server with the prefix.
xvfb_start() {
    trap 'wine_prefix_stop "$WINEPREFIX"; kill $XVFB_PID 2>/dev/null; rm -rf "$E2E_DIR"' EXIT
    x_display_start "$E2E_DIR" || exit 1
    export DISPLAY=$XVFB_DISPLAY
}

# display_suite NAME [FILTER]: runs the unit suite NAME (build-dir/tests) on
# the display of xvfb_start, with --gtest_filter=FILTER when given; fails on
# a non-zero exit or a skipped test (a display test must not skip here).
display_suite() {
    local exe
    exe=$(dirname "$SETUP_EXE")/tests/$1.exe
    [ -f "$exe" ] || { fail "missing $exe"; return; }
    DISPLAY=$DISPLAY timeout 300 "$WINE" "$exe" ${2:+--gtest_filter="$2"} >"$E2E_DIR/out" 2>&1
    RC=$?
    OUT=$(tr -d '\r' <"$E2E_DIR/out")
    echo "$OUT"
    check_eq "exit code of $1" 0 "$RC"
    check_contains "$1 passed" "[  PASSED  ]" "$OUT"
    case "$OUT" in *SKIPPED*) fail "a display test of $1 was skipped" ;; esac
    case "$OUT" in *"[  PASSED  ] 0 tests"*) fail "no test of $1 ran" ;; esac
}
