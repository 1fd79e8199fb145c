#!/usr/bin/env bash
# A local upgrade that fails after the old product was stopped: the engine
# service is left on on-demand start, the record keeps the failed step, the
# failure is reported; a remote upgrade failing the same way does neither.
. "$(dirname "$0")/lib.sh" "$1"
BUILD=$(dirname "$SETUP_EXE")
C=$WINEPREFIX/drive_c
KEY='HKLM\SOFTWARE\Vimo'
LOG="$C/Program Files/Vimo/log/install.log"
cp "$BUILD/tests/helpers/sleeper.exe" "$C/sleeper.exe"

# The engine's start type as the service manager keeps it (0x2 automatic,
# 0x3 on demand); Wine's sc.exe has no "qc".
start_type() {
    reg_get 'HKLM\SYSTEM\CurrentControlSet\Services\vimo_svc' Start
}

run_setup --silent --no-rmt-conf
check_eq "install exit code" 0 "$RC"
check_eq "engine start type after install" 0x2 "$(start_type)"

# A file of the archive that can be neither replaced nor moved aside.
"$WINE" 'C:\sleeper.exe' lock 'C:\Program Files\Vimo\app\vimo_chrome_ext_1.7.697.crx' &
locker=$!
sleep 2
run_setup --silent --no-rmt-conf
check_eq "failed upgrade exit code" 255 "$RC"
grep -q 'install ERROR: UPGRADE->svc->extract_svc failed!' "$LOG" || fail "extract_svc did not fail"
grep -q 'perr extract_svc cannot extract archive' "$LOG" || fail "no extract_svc report"
grep -q 'install NOTICE: partial uninstall after install failure' "$LOG" || fail "no partial-uninstall line"
grep -q 'service_startup_ondemand ok.' "$LOG" || fail "start type step not logged"
report=$(ls "$C/Program Files/Vimo/log/"*_install_failed.log 2>/dev/null | head -1)
[ -n "$report" ] || fail "no install-failed report in the log dir"
[ -n "$report" ] && { grep -q 'Version: 1.7.697 win x64' "$report" || fail "report lacks the build description"; }
[ -n "$report" ] && { grep -q 'UPGRADE->svc->extract_svc failed!' "$report" || fail "report lacks the log tail"; }
ls "$C/Program Files/Vimo/log/"*_install_failed.dmp >/dev/null 2>&1 && fail "a dump was written for a plain failure"
reports_before=$(ls "$C/Program Files/Vimo/log/"*_install_failed.log | wc -l)
check_eq "engine start type after the failure" 0x3 "$(start_type)"
check_eq "record after the failure" 'UPGRADE->svc->extract_svc' "$(reg_get "$KEY" install_step)"

# Remote: the same failure leaves the start type and writes no report.
"$WINE" reg add 'HKLM\SYSTEM\CurrentControlSet\Services\vimo_svc' /v Start /t REG_DWORD /d 2 /f >/dev/null 2>&1
"$WINE" reg add "$KEY" /v install_step /d ok /f >/dev/null 2>&1
lines=$(wc -l < "$LOG")
# (the failed upgrade left the user interface and the engine stopped)
run_setup --remote-install --force-kill --force-install-unfinished --updater-running --no-rmt-conf
check_eq "failed remote upgrade exit code" 255 "$RC"
tail -n +"$((lines + 1))" "$LOG" > "$E2E_DIR/remote.log"
grep -q 'extract_svc failed!' "$E2E_DIR/remote.log" || fail "remote: extract_svc did not fail"
grep -q 'partial uninstall' "$E2E_DIR/remote.log" && fail "remote: partial uninstall ran"
check_eq "install-failed reports after the remote failure" "$reports_before" \
    "$(ls "$C/Program Files/Vimo/log/"*_install_failed.log | wc -l)"
check_eq "engine start type after the remote failure" 0x2 "$(start_type)"

kill $locker 2>/dev/null
"$WINE" taskkill /f /im sleeper.exe >/dev/null 2>&1
wait $locker 2>/dev/null
finish
