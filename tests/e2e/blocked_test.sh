#!/usr/bin/env bash
# Upgrades that meet what they cannot simply remove: a program file held
# open without delete sharing, read-only files in the application directory,
# an engine service that will not stop. Each either ends in the failure path
# (exit -1, the step in the log, the record, the engine left on on-demand
# start, the install-failed report) and succeeds once the cause is gone, or
# is coped with; either way the product ends as a clean installation leaves it.
. "$(dirname "$0")/lib.sh" "$1"
BUILD=$(dirname "$SETUP_EXE")
C=$WINEPREFIX/drive_c
KEY='HKLM\SOFTWARE\Vimo'
LOGDIR="$C/Program Files/Vimo/log"
LOG=$LOGDIR/install.log
APP="$C/Program Files/Vimo/app"
WAPP='C:\Program Files\Vimo\app'
cp "$BUILD/tests/helpers/sleeper.exe" "$C/sleeper.exe"

start_type() {
    reg_get 'HKLM\SYSTEM\CurrentControlSet\Services\vimo_svc' Start
}
reports() {
    ls "$LOGDIR/"*_install_failed.log 2>/dev/null | wc -l
}
# log_since LINE PATTERN: true when the log has PATTERN from LINE on.
log_since() {
    tail -n +"$1" "$LOG" | grep -q -- "$2"
}

run_setup --silent --no-rmt-conf
check_eq "clean install: exit code" 0 "$RC"
product_state "$E2E_DIR/clean_install"

# --- a program file held open without delete sharing ----------------------
# FILE|STEP that fails|RECORD after the failure|engine START type after it.
# The updater is replaced before the product is stopped, so its failure is
# not recorded and leaves the engine alone.
while IFS='|' read -r file step record start; do
    "$WINE" 'C:\sleeper.exe' lock "$WAPP\\$file" &
    locker=$!
    sleep 2
    kill -0 $locker 2>/dev/null || fail "$file could not be locked"
    mark=$(($(wc -l <"$LOG") + 1))
    before=$(reports)
    run_setup --silent --no-rmt-conf
    check_eq "$file held open: exit code" 255 "$RC"
    log_since "$mark" "install ERROR: UPGRADE->$step failed!" || fail "$file held open: $step did not fail"
    check_eq "$file held open: record" "$record" "$(reg_get "$KEY" install_step)"
    check_eq "$file held open: engine start type" "$start" "$(start_type)"
    check_eq "$file held open: install-failed reports" $((before + 1)) "$(reports)"
    report=$(ls -t "$LOGDIR/"*_install_failed.log | head -1)
    grep -q "UPGRADE->$step failed!" "$report" || fail "$file held open: the report lacks the failed step"
    "$WINE" taskkill /f /im sleeper.exe >/dev/null 2>&1
    wait $locker 2>/dev/null
    run_setup --silent --no-rmt-conf
    check_eq "$file released: exit code" 0 "$RC"
    check_eq "$file released: record" ok "$(reg_get "$KEY" install_step)"
    check_state "$file released" "$E2E_DIR/clean_install"
done <<'TABLE'
vimo.exe|svc->delete_old_files|UPGRADE->svc->delete_old_files|0x3
vimo_svc.exe|svc->delete_old_files|UPGRADE->svc->delete_old_files|0x3
vimo_updater.exe|updater->delete|ok|0x2
TABLE

# --- read-only files --------------------------------------------------------
# A read-only program cannot be deleted, but it can be moved aside like a
# busy one; read-only files of the payload and the installer's own copies
# are replaced the same way. The upgrade succeeds.
rm -f "$WIN_TEMP"/*.del*
# (Wine keeps the read-only attribute as a file without write permission)
for f in vimo.exe vimo_cert.spc vimo_setup.exe image/Vimo-Setup-x64-1.7.697.exe; do
    chmod a-w "$APP/$f"
done
"$WINE" attrib "$WAPP\\vimo.exe" 2>/dev/null | cut -c1-10 | grep -q R ||
    fail "vimo.exe was not made read-only"
run_setup --silent --no-rmt-conf
check_eq "read-only files: exit code" 0 "$RC"
check_eq "read-only files: record" ok "$(reg_get "$KEY" install_step)"
check_file "$WIN_TEMP/vimo.exe.del"
# The extracted files are new ones. (The installer's own copies are copied
# over the read-only ones: under Wine, run as root, the copy rewrites them in
# place and they stay read-only, where Windows refuses and the installer
# moves them aside first; their contents are checked below either way.)
for f in vimo.exe vimo_cert.spc; do
    [ -n "$(find "$APP/$f" -perm -u+w)" ] || fail "read-only files: $f is still the read-only one"
done
check_state "read-only files" "$E2E_DIR/clean_install"

# --- an engine service that will not stop ---------------------------------
# stubborn_engine: the engine service runs a program that refuses the stop
# request and answers no quit request.
stubborn_engine() {
    "$WINE" sc stop vimo_svc >/dev/null 2>&1
    for _ in $(seq 50); do
        [ "$(svc_state vimo_svc)" = STOPPED ] && break
        sleep 0.2
    done
    cp "$C/sleeper.exe" "$APP/vimo_svc.exe"
    "$WINE" sc start vimo_svc >/dev/null 2>&1
    # a starting engine resets its shutdown progress, or the installer would
    # wait a minute for one that looks far into its shutdown
    "$WINE" reg add "$KEY" /v svc_step /t REG_DWORD /d 0 /f >/dev/null 2>&1
    sleep 1
    check_eq "the stubborn engine runs" RUNNING "$(svc_state vimo_svc)"
}

# A local upgrade terminates what will not stop.
stubborn_engine
mark=$(($(wc -l <"$LOG") + 1))
run_setup --silent --no-rmt-conf
check_eq "stubborn engine, local: exit code" 0 "$RC"
log_since "$mark" "install NOTICE: killing svc" || fail "stubborn engine, local: not terminated"
check_state "stubborn engine, local" "$E2E_DIR/clean_install"

# A remote upgrade without --force-kill does not terminate it: the stop step
# fails before anything of the product was touched, so nothing is recorded
# and the engine keeps its start type. (The user interface is closed first:
# without force it could not be stopped either; the updater is left out.)
stubborn_engine
"$WINE" taskkill /f /im vimo.exe >/dev/null 2>&1
mark=$(($(wc -l <"$LOG") + 1))
before=$(reports)
run_setup --remote-install --svc-running --no-updater --no-rmt-conf
check_eq "stubborn engine, remote: exit code" 255 "$RC"
log_since "$mark" "install ERROR: UPGRADE->svc->stop_svc failed!" ||
    fail "stubborn engine, remote: stop_svc did not fail"
log_since "$mark" "killing svc" && fail "stubborn engine, remote: terminated without --force-kill"
check_eq "stubborn engine, remote: record" ok "$(reg_get "$KEY" install_step)"
check_eq "stubborn engine, remote: engine start type" 0x2 "$(start_type)"
check_eq "stubborn engine, remote: install-failed reports" "$before" "$(reports)"
check_eq "stubborn engine, remote: still running" RUNNING "$(svc_state vimo_svc)"
# once it is gone, the same remote upgrade succeeds, and a local one brings
# the product back as it was
"$WINE" taskkill /f /im vimo_svc.exe >/dev/null 2>&1
sleep 1
run_setup --remote-install --no-updater --no-rmt-conf
check_eq "stubborn engine gone, remote: exit code" 0 "$RC"
check_eq "stubborn engine gone, remote: record" ok "$(reg_get "$KEY" install_step)"
run_setup --silent --no-rmt-conf
check_eq "stubborn engine gone, local: exit code" 0 "$RC"
check_state "stubborn engine gone" "$E2E_DIR/clean_install"
finish
