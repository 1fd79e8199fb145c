# Shared by the end-to-end suites: a Wine prefix of the suite's own, copied
# from the cached template, and a way to run setup.exe in it.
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
trap 'server_stop; wine_prefix_stop "$WINEPREFIX"; rm -rf "$E2E_DIR"' EXIT
WIN_USER=$(ls "$WINEPREFIX/drive_c/users" | grep -v Public | head -1)
WIN_TEMP=$WINEPREFIX/drive_c/users/$WIN_USER/Temp
cp "$SETUP_EXE" "$WINEPREFIX/drive_c/setup.exe"
HELPERS=$(dirname "$SETUP_EXE")/tests/helpers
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
    trap 'server_stop; wine_prefix_stop "$WINEPREFIX"; kill $XVFB_PID 2>/dev/null; rm -rf "$E2E_DIR"' EXIT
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

# product_state OUT: what an installation or an uninstallation leaves on the
# system, as text that two runs can compare: the files and directories under
# Program Files\Vimo (the log dir aside) with their checksums (the services'
# client-identifier files by name only: their numbers are random); the
# values under SOFTWARE\Vimo (less the programs' own shutdown-progress and
# connection values); the uninstall entry, the Run value, the browser-program
# feature values; both services' configuration and state; the publisher
# certificates; the shortcuts with the paths they hold; the product's
# processes that run.
product_state() {
    local c=$WINEPREFIX/drive_c
    local s=$c/vimo_state i
    # a service that the user interface is just starting settles first
    for i in $(seq 40); do
        case "$(svc_state vimo_svc) $(svc_state vimo_updater)" in
        *PENDING*) sleep 0.25 ;;
        *) break ;;
        esac
    done
    rm -rf "$s"; mkdir -p "$s"
    cat >"$c/vimo_state.bat" <<'BAT'
@echo off
reg export "HKLM\SOFTWARE\Vimo" C:\vimo_state\vimo.reg /y >nul 2>nul
reg export "HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Vimo" C:\vimo_state\uninstall.reg /y >nul 2>nul
reg query "HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run" >C:\vimo_state\run.txt 2>nul
reg export "HKLM\Software\Wow6432Node\Microsoft\Internet Explorer\MAIN\FeatureControl" C:\vimo_state\feature.reg /y >nul 2>nul
reg export "HKLM\SYSTEM\CurrentControlSet\Services\vimo_svc" C:\vimo_state\vimo_svc.reg /y >nul 2>nul
reg export "HKLM\SYSTEM\CurrentControlSet\Services\vimo_updater" C:\vimo_state\vimo_updater.reg /y >nul 2>nul
reg query "HKLM\Software\Microsoft\SystemCertificates\TrustedPublisher\Certificates" >C:\vimo_state\cert.txt 2>nul
sc query vimo_svc >C:\vimo_state\vimo_svc.txt 2>nul
sc query vimo_updater >C:\vimo_state\vimo_updater.txt 2>nul
winedbg --command "info proc" >C:\vimo_state\procs.txt 2>nul
BAT
    "$WINE" cmd /c 'C:\vimo_state.bat' >/dev/null 2>&1
    local pf=$c/'Program Files/Vimo' f k d
    {
        echo "# files"
        [ -d "$pf" ] && (cd "$pf" && find . -path ./log -prune -o -print | LC_ALL=C sort |
            while IFS= read -r f; do
                if [ -d "$f" ]; then echo "$f/"
                elif [ "${f%.cid}" != "$f" ]; then echo "$f"
                else echo "$f $(md5sum <"$f" | cut -c1-32)"; fi
            done)
        for k in vimo uninstall feature vimo_svc vimo_updater; do
            echo "# $k"
            iconv -f UTF-16LE -t UTF-8 "$s/$k.reg" 2>/dev/null | tr -d '\r' | sed 1d | grep . |
                grep -Ev '^"(svc_step|ui_step|updater_step|updater_connected|perr_seq)"='
        done
        echo "# run"
        tr -d '\r' <"$s/run.txt" | grep -i '^ *vimo '
        for k in vimo_svc vimo_updater; do
            echo "# $k present"
            tr -d '\r' <"$s/$k.txt" | grep -c STATE
        done
        echo "# certificates"
        tr -d '\r' <"$s/cert.txt" | grep Certificates'\\'
        echo "# shortcuts"
        for d in "$c/ProgramData/Microsoft/Windows/Start Menu/Programs" "$c/users/Public/Desktop"; do
            for f in "$d"/Vimo*; do
                [ -e "$f" ] || continue
                echo "${f#$c/}"
                { strings "$f"; strings -e l "$f"; } 2>/dev/null | grep -i 'vimo' | LC_ALL=C sort -u
            done
        done
        echo "# processes"
        tr -d '\r' <"$s/procs.txt" | awk '{ print tolower($NF) }' | grep "^'vimo" | grep -Ev "'vimo_(svc|updater).exe'" | LC_ALL=C sort | uniq -c
    } >"$1"
    rm -rf "$s" "$c/vimo_state.bat"
}

# check_state WHAT REFERENCE: the product's state now equals the state in
# the file REFERENCE (product_state); the difference is printed otherwise,
# and the result is 1.
check_state() {
    product_state "$E2E_DIR/state.now"
    diff "$2" "$E2E_DIR/state.now" >"$E2E_DIR/state.diff" && return 0
    fail "$1: the product differs from a clean one (< clean, > now):"
    sed 's/^/    /' "$E2E_DIR/state.diff"
    return 1
}

# kill_setup NEEDLE PROGRAM ARGS...: runs the Windows PROGRAM (an installer)
# and kills it the moment its log shows the line "install NOTICE: NEEDLE"
# (kill_at.py). Sets KILLED (yes when it was killed there), KILLED_IN and
# KILLED_AFTER (the last two step paths the run announced: the kill lands in
# the first, or between its log line and its record when it was quick).
kill_setup() {
    local needle=$1; shift
    python3 "$(dirname "${BASH_SOURCE[0]}")/kill_at.py" "install NOTICE: $needle" 120 \
        "$E2E_DIR/transcript" \
        "$WIN_TEMP/install.log:$WINEPREFIX/drive_c/Program Files/Vimo/log/install.log" \
        "$WINE" "$@" >/dev/null 2>&1
    [ $? -eq 0 ] && KILLED=yes || KILLED=no
    local steps
    steps=$(grep -oE 'install NOTICE: (INSTALL|UPGRADE|uninstall)(->[^ ]*)?$' "$E2E_DIR/transcript" |
        sed 's/^install NOTICE: //')
    KILLED_IN=$(echo "$steps" | tail -1)
    KILLED_AFTER=$(echo "$steps" | tail -2 | head -1)
}

# check_record WHAT EXPECTED [BEFORE]: the step record ("install_step") after
# a kill_setup. EXPECTED "killed" stands for the step the run was killed in;
# a kill that came between that step's log line and its record leaves the
# record of the step before: KILLED_AFTER, or BEFORE when that step was not
# recorded ("none" for no record at all).
check_record() {
    local rec before=${3:-$KILLED_AFTER}
    rec=$(reg_get 'HKLM\SOFTWARE\Vimo' install_step)
    # (once, right after a kill, reg.exe came back empty-handed: ask again)
    if [ -z "$rec" ] && [ -n "$2" ]; then
        sleep 1
        rec=$(reg_get 'HKLM\SOFTWARE\Vimo' install_step)
    fi
    [ "$before" = none ] && before=
    if [ "$2" = killed ]; then
        [ "$rec" = "$KILLED_IN" ] || [ "$rec" = "$before" ] ||
            fail "$1: record [$rec], killed in [$KILLED_IN]"
    else
        check_eq "$1: record" "$2" "$rec"
    fi
}

# engine_restart ARGS...: restarts the engine service with the start
# arguments ARGS (the engine stand-in's misbehaviours).
engine_restart() {
    local i
    "$WINE" sc stop vimo_svc >/dev/null 2>&1
    for i in $(seq 60); do
        [ "$(svc_state vimo_svc)" = STOPPED ] && break
        sleep 0.25
    done
    "$WINE" "$HELPERS/svc_start.exe" vimo_svc "$@" || fail "the engine did not start with [$*]"
}

# wait_line FILE TEXT SECONDS: waits until FILE (written by a program in the
# background) holds a line with TEXT, following the file as it grows; false
# when SECONDS passed first.
wait_line() {
    local fd pid rc
    exec {fd}< <(exec timeout "$3" tail -n +1 -F "$1" 2>/dev/null)
    pid=$!
    grep -q -m1 -F -- "$2" <&"$fd"
    rc=$?
    kill "$pid" 2>/dev/null
    exec {fd}<&-
    return $rc
}

# The maker's two servers, stood in for on loopback by tools/standin_server.py
# at the ports the test build talks to, on the suite's own loopback. Every
# report request it receives goes to $EVENTS as a JSON line.
EVENTS=$E2E_DIR/events.jsonl
SERVER_PID=
server_start() { # standin_server.py arguments
    server_stop
    : > "$EVENTS"
    : > "$E2E_DIR/server.err" # no "ready" of an earlier server
    python3 "$TOOLS/standin_server.py" --out "$EVENTS" "$@" >"$E2E_DIR/server.out" 2>"$E2E_DIR/server.err" &
    SERVER_PID=$!
    wait_line "$E2E_DIR/server.err" ready 60 || { fail "stand-in server did not start"; cat "$E2E_DIR/server.err"; }
}
server_stop() { [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null; SERVER_PID=; }

# events [ID]: "id info" per report request that carried the download
# identifier ID (the suite's $DL when not given), in arrival order.
events() {
    python3 - "$EVENTS" "${1:-${DL:-}}" <<'PY'
import json, signal, sys
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
for line in open(sys.argv[1]):
    r = json.loads(line)
    if 'id' in r and r['dl'] == sys.argv[2]:
        print(r['id'], r['info'] if r['info'] is not None else '')
PY
}
