#!/usr/bin/env bash
# The installer against loopback stand-ins of the maker's two servers: the
# install configuration and what it changes, the events of an install, an
# upgrade and an uninstall, the settings that silence or force them, bad
# answers of the configuration server, a failed step's reports, and the
# engine stopped by its local HTTP quit.
. "$(dirname "$0")/lib.sh" "$1"
BUILD=$(dirname "$SETUP_EXE")
C=$WINEPREFIX/drive_c
PF=$C/Program\ Files/Vimo
LOG=$PF/log/install.log
KEY='HKLM\SOFTWARE\Vimo'
UNINST='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Vimo'
PASS=$(sed -n 's/^VIMO_PERR_PASSPHRASE:STRING=//p' "$BUILD/CMakeCache.txt")
# Other suites may send events to the same port: this run's events carry
# its own download identifier.
DL=e2e-$$-$RANDOM

api_requests() { grep -c '"api"' "$EVENTS"; }
# ids_of: the event names alone
ids() { events "$@" | awk '{ print $1 }'; }

cat > "$E2E_DIR/conf.json" <<JSON
{"params": {"installer": "--no-ext-install --log C:\\\\evil.log --brand-name Brand --remove-vimo",
            "svc": "--port 7", "ui": "--tray"},
 "browser": {"browser": "chrome"}, "track_download_id": "$DL"}
JSON

# --- install with a configuration -----------------------------------------
server_start --conf "$E2E_DIR/conf.json"
lines=0
run_setup --silent
check_eq "install exit code" 0 "$RC"
check_eq "configuration requests" 1 "$(api_requests)"
grep -q 'install ERROR: option --log of the install configuration refused' "$LOG" || fail "--log from the server not refused"
grep -q 'install ERROR: option --remove-vimo of the install configuration refused' "$LOG" || fail "--remove-vimo from the server not refused"
[ -e "$C/evil.log" ] && fail "the server chose the log file"
reg_export "$UNINST" | grep -qx '"DisplayName"="Brand"' || fail "the server's --brand-name did not apply"
check_eq "download_id kept" "$DL" "$(reg_get "$KEY" download_id)"
check_eq "browser kept" chrome "$(reg_get "$KEY" browser)"
grep -q 'received install configuration' "$LOG" || fail "configuration not logged"
# every event of the run, in order
ids > "$E2E_DIR/ids"
check_eq "first event" www_dl_win_install_start "$(head -1 "$E2E_DIR/ids")"
# the identifier event and the end event go out back to back at the end, as
# requests of their own that may arrive in either order
check_eq "last events" "www_dl_win_install_cid www_dl_win_install_end" \
    "$(tail -2 "$E2E_DIR/ids" | sort | tr '\n' ' ' | sed 's/ $//')"
check_eq "success event" "www_dl_win_success {\"installing\": 1}" "$(events | grep '^www_dl_win_success')"
events | grep -q '^www_dl_win_install_start {"os": "win64 [0-9.]* *[a-z0-9]*", "setup_bit": 64, "installing": 1,"is_upgrade": 0}$' \
    || fail "start event: $(events | grep install_start)"
cid=$(events | sed -n 's/^www_dl_win_install_cid {"cid_svc": \([0-9]*\), "cid_updater": \([0-9]*\)}$/\1/p')
[ -n "$cid" ] && [ "$cid" != 0 ] || fail "no client identifier in www_dl_win_install_cid: $(events | grep install_cid)"
python3 - "$EVENTS" "$DL" "$cid" <<'PY' || fail "the client-identifier event does not carry the engine's identifier"
import json, sys
recs = [json.loads(l) for l in open(sys.argv[1])]
sys.exit(0 if any(r.get('id') == 'www_dl_win_install_cid' and r['cid'] == sys.argv[3] for r in recs) else 1)
PY
# each step logged ok sent its step-start event (requests that are fired and
# forgotten may arrive in another order)
grep -o 'install NOTICE: [A-Za-z_>-]* ok\.$' "$LOG" | sed 's/install NOTICE: //; s/ ok\.$//' | sort > "$E2E_DIR/steps_log"
events | sed -n 's/^www_dl_win_install_step_start {"step":"\(.*\)"}$/\1/p' | sort > "$E2E_DIR/steps_ev"
cmp -s "$E2E_DIR/steps_log" "$E2E_DIR/steps_ev" || fail "step events differ from the steps: $(diff "$E2E_DIR/steps_log" "$E2E_DIR/steps_ev" | head -5)"
grep -q 'install_conf_success' "$E2E_DIR/server.out" || fail "no install_conf_success"
grep -q "report install_conf_success info={\"conf\": \"{\"params\"" "$E2E_DIR/server.out" \
    || fail "the configuration event does not carry the body as received"

# --- upgrade: the engine quits on its local HTTP request ------------------
lines=$(wc -l < "$LOG")
: > "$EVENTS"
run_setup --silent
check_eq "upgrade exit code" 0 "$RC"
tail -n +"$((lines + 1))" "$LOG" > "$E2E_DIR/upgrade.log"
grep -q 'UPGRADE->svc->stop_svc ok.' "$E2E_DIR/upgrade.log" || fail "the engine was not stopped"
grep -q 'terminating process: vimo_svc.exe\|killing svc\|service_stop failed' "$E2E_DIR/upgrade.log" \
    && fail "the engine was not stopped by its HTTP quit"
events | grep -q '^www_dl_win_install_start .*"is_upgrade": 1}$' || fail "upgrade start event"
events | grep -q '^www_dl_win_success' || fail "no success event after the upgrade"

# --- settings that silence or force the events ----------------------------
for args in "--silent --no-analytics" "--remote-install --no-ext-install" "--silent --plugin p1"; do
    : > "$EVENTS"
    run_setup $args --extract
    check_eq "events with $args" "" "$(ids)"
    check_eq "configuration fetched with $args" 1 "$(api_requests)"
done
: > "$EVENTS"
run_setup --remote-install --force-analytics --extract
check_eq "forced events" "www_dl_win_install_start www_dl_win_install_end" "$(ids | tr '\n' ' ' | sed 's/ $//')"
: > "$EVENTS"
run_setup --silent --no-rmt-conf --extract
check_eq "no configuration with --no-rmt-conf" 0 "$(api_requests)"

# --- bad answers of the configuration server -------------------------------
for mode in 404:download close:download status-only:download garbage:yajl slow:ok; do
    server_start --conf "$E2E_DIR/conf.json" --conf-mode "${mode%%:*}"
    run_setup --silent --extract
    check_eq "exit code with a server that answers ${mode%%:*}" 0 "$RC"
    case ${mode#*:} in
        download) grep -q 'report install_conf_fail info={"err": "download failed"}' "$E2E_DIR/server.out" || fail "${mode%%:*}: no download-failed event" ;;
        yajl) grep -q 'report install_conf_fail info={"err": "yajl parsing failed"}' "$E2E_DIR/server.out" || fail "${mode%%:*}: no parsing-failed event" ;;
        ok) grep -q 'report install_conf_success' "$E2E_DIR/server.out" || fail "slow: no success event" ;;
    esac
    # the identifier of an earlier run still goes with the events
    ids | grep -q www_dl_win_install_start || fail "${mode%%:*}: the start event lacks the stored download identifier"
done

# --- configuration servers that would hold the installer -------------------
# One that trickles its body a byte at a time without end and one that takes
# the request and never answers: the fetch gives up at its deadline (10 s),
# counts as a failed download, and the run goes on. From the request's
# arrival to the failure event's, at the server, is at least the deadline;
# the ceilings only say that it ends.
for mode in trickle hang; do
    server_start --conf "$E2E_DIR/conf.json" --conf-mode $mode
    rm -f "$WIN_TEMP/install.log"
    start=$(date +%s%N)
    timeout 300 "$WINE" 'C:\setup.exe' --silent --extract >/dev/null 2>&1
    RC=$?
    spent=$((($(date +%s%N) - start) / 1000000))
    check_eq "exit code with a server that answers $mode" 0 "$RC"
    grep -q 'report install_conf_fail info={"err": "download failed"}' "$E2E_DIR/server.out" \
        || fail "$mode: no download-failed event"
    grep -q 'received install configuration' "$WIN_TEMP/install.log" && fail "$mode: a configuration was taken"
    fetch=$(python3 - "$EVENTS" <<'PY'
import json, sys
recs = [json.loads(l) for l in open(sys.argv[1])]
asked = [r['t'] for r in recs if 'api' in r]
failed = [r['t'] for r in recs if r.get('id') == 'install_conf_fail']
print(int((failed[0] - asked[0]) * 1000) if asked and failed else -1)
PY
)
    echo "server that answers $mode: request to failure event $fetch ms, whole run $spent ms"
    [ "$fetch" -ge 10000 ] || fail "$mode: the fetch gave up after $fetch ms, before its deadline"
    [ "$fetch" -lt 60000 ] || fail "$mode: the fetch took $fetch ms"
    [ "$spent" -lt 120000 ] || fail "$mode: the run took $spent ms"
done

# --- a failed step: its events, its report request and its report file -----
server_start --conf "$E2E_DIR/conf.json"
cp "$BUILD/tests/helpers/sleeper.exe" "$C/sleeper.exe"
"$WINE" 'C:\sleeper.exe' lock 'C:\Program Files\Vimo\app\vimo_chrome_ext_1.7.697.crx' &
locker=$!
sleep 2
run_setup --silent
check_eq "failed upgrade exit code" 255 "$RC"
events | grep -q '^www_dl_win_install_step_err {"step":"UPGRADE->svc->extract_svc", "err": "failed"}$' \
    || fail "no step-error event: $(events | grep step_err)"
events | grep -q '^extract_svc cannot extract archive$' || fail "no report request for extract_svc"
rep=$(ls "$PF/log/"*_perr_install_extract_svc.log 2>/dev/null | head -1)
if [ -z "$rep" ]; then
    fail "no report file for extract_svc"
else
    text=$(python3 "$TOOLS/perr_decode.py" "$PASS" "$rep")
    check_contains "decoded report file" "perr_install_extract_svc cannot extract archive" "$text"
    check_contains "decoded report file" "Version: 1.7.697 win x64" "$text"
fi
kill $locker 2>/dev/null; wait $locker 2>/dev/null
"$WINE" taskkill /f /im sleeper.exe >/dev/null 2>&1

# --- uninstall --------------------------------------------------------------
: > "$EVENTS"
"$WINE" 'C:\Program Files\Vimo\app\vimo_setup.exe' --remove-vimo --silent >/dev/null 2>&1
check_eq "uninstall exit code" 0 "$?"
ids > "$E2E_DIR/ids"
# The start event, the "init" step's event and the identifier event go out
# back to back as requests of their own, which may arrive in any order: they
# are the first three, in some order.
check_eq "uninstall's first events" \
    "www_dl_win_install_cid www_dl_win_install_start www_dl_win_install_step_start" \
    "$(head -3 "$E2E_DIR/ids" | sort | tr '\n' ' ' | sed 's/ $//')"
grep -qx www_dl_win_uninstall "$E2E_DIR/ids" || fail "no www_dl_win_uninstall"
check_eq "uninstall's last event" www_dl_win_install_end "$(tail -1 "$E2E_DIR/ids")"
events | grep -q '^www_dl_win_install_start .*"installing": 0,' || fail "uninstall start event"
finish
