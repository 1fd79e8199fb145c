# Shared by the end-to-end suites: a Wine prefix of the suite's own, copied
# from the cached template, and a way to run setup.exe in it.
# Usage: . lib.sh SETUP_EXE
set -u
TOOLS=${VIMO_TOOLS:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tools" && pwd)}
. "$TOOLS/wine-env.sh"
SETUP_EXE=$(realpath "$1")
E2E_DIR=$(mktemp -d /tmp/vimo-e2e.XXXXXX)
export WINEPREFIX=$E2E_DIR/pfx
wine_prefix_new "$WINEPREFIX"
trap 'wine_prefix_stop "$WINEPREFIX"; rm -rf "$E2E_DIR"' EXIT
WIN_USER=$(ls "$WINEPREFIX/drive_c/users" | grep -v Public | head -1)
WIN_TEMP=$WINEPREFIX/drive_c/users/$WIN_USER/Temp
cp "$SETUP_EXE" "$WINEPREFIX/drive_c/setup.exe"
FAILS=0

# run_setup ARGS...: runs C:\setup.exe; sets RC, OUT, ERR (CRs removed).
run_setup() {
    "$WINE" 'C:\setup.exe' "$@" >"$E2E_DIR/out" 2>"$E2E_DIR/err"
    RC=$?
    OUT=$(tr -d '\r' <"$E2E_DIR/out")
    ERR=$(tr -d '\r' <"$E2E_DIR/err")
}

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

# reg_get KEY NAME: the data of a registry value as `reg query` prints it
# ("" when missing).
reg_get() {
    "$WINE" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
        awk -v n="$2" '{ line = $0; sub(/^ +/, "", line);
            if (index(line, n " ") == 1) { sub(/^[^ ]+ +REG_[A-Z_]+ +/, "", line); print line; exit } }'
}
# reg_has KEY: true when the key exists.
reg_has() {
    "$WINE" reg query "$1" >/dev/null 2>&1
}
# svc_state NAME: the service's state word (RUNNING, STOPPED...) or "".
svc_state() {
    "$WINE" sc query "$1" 2>/dev/null | tr -d '\r' | awk '/STATE/ { print $4; exit }'
}
check_file() { [ -f "$1" ] || fail "missing file ${1#$WINEPREFIX/}"; }
check_no_file() { [ ! -e "$1" ] || fail "still there: ${1#$WINEPREFIX/}"; }
# reg_export KEY: the key as `reg export` writes it, in UTF-8 (reg query
# prints through the console code page, which loses non-ASCII letters).
reg_export() {
    rm -f "$E2E_DIR/export.reg"
    "$WINE" reg export "$1" 'C:\export.reg' /y >/dev/null 2>&1
    iconv -f UTF-16LE -t UTF-8 "$WINEPREFIX/drive_c/export.reg" 2>/dev/null | tr -d '\r'
    rm -f "$WINEPREFIX/drive_c/export.reg"
}

# xvfb_start: a private X display for suites whose windows must really be
# drawn; exports DISPLAY and stops the server with the prefix.
xvfb_start() {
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
}

# wine_pids NAME: the process ids (hex) of the running programs named NAME.
wine_pids() {
    "$WINE" winedbg --command "info proc" 2>/dev/null | tr -d '\r' |
        awk -v n="'$1'" 'tolower($NF) == tolower(n) { sub(/^=/, "", $1); print $1 }'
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
