#!/usr/bin/env bash
# An upgrade killed at a table of its steps (the process ends at once, as in
# a crash or a power cut, the moment its log shows the step's line): the
# record holds the step when it was recorded, a remote upgrade refuses the
# unfinished installation, and the next silent run finishes it and leaves the
# product a clean installation leaves. Then the same for an uninstall killed
# at a table of its steps: the next uninstall finishes and leaves what a
# clean uninstall leaves.
. "$(dirname "$0")/lib.sh" "$1"
C=$WINEPREFIX/drive_c
KEY='HKLM\SOFTWARE\Vimo'
LOG="$C/Program Files/Vimo/log/install.log"
UNINSTALL_COPY='C:\Program Files\Vimo\app\vimo_setup.exe'

run_uninstall() {
    "$WINE" "$UNINSTALL_COPY" --remove-vimo --activex-vlc --silent >"$E2E_DIR/out" 2>"$E2E_DIR/err"
    RC=$?
    [ "$RC" -eq 0 ] || tr -d '\r' <"$E2E_DIR/err" | grep -v 'perr http' | tail -5
}

# log_since LINE: the installer log's errors and updater lines from LINE on.
log_since() {
    tail -n +"$1" "$LOG" | grep -E ' ERROR: |updater|svc->(stop|svc)' | grep -v 'perr http\|httpd ERROR'
}

run_setup --silent --no-rmt-conf
check_eq "clean install: exit code" 0 "$RC"
product_state "$E2E_DIR/clean_install"
grep -q "'vimo.exe'" "$E2E_DIR/clean_install" || fail "clean install: no user interface running"

# Upgrade steps: before the product is stopped the record keeps "ok".
while IFS='|' read -r needle record before; do
    kill_setup "$needle" 'C:\setup.exe' --silent --no-rmt-conf
    check_eq "upgrade killed at $needle" yes "$KILLED"
    echo "killed at [$needle] in [$KILLED_IN]"
    check_record "upgrade killed at $needle" "$record" "$before"
    if [ "$needle" = 'UPGRADE->svc->extract_svc' ]; then
        # the updater asks for an upgrade of the unfinished installation
        run_setup --remote-install --updater-running --no-rmt-conf
        check_eq "remote upgrade after the kill: exit code" 255 "$RC"
        grep -q "cannot update unfinished installation. failed step $KILLED_IN" "$LOG" ||
            grep -q "cannot update unfinished installation. failed step $KILLED_AFTER" "$LOG" ||
            fail "remote upgrade after the kill: no refusal of the unfinished installation"
    fi
    mark=$(($(wc -l <"$LOG") + 1))
    run_setup --silent --no-rmt-conf
    check_eq "upgrade after the kill at $needle: exit code" 0 "$RC"
    check_eq "upgrade after the kill at $needle: record" ok "$(reg_get "$KEY" install_step)"
    check_state "upgrade after the kill at $needle" "$E2E_DIR/clean_install" || log_since "$mark"
done <<'TABLE'
UPGRADE->updater->stop|ok
UPGRADE->updater->delete|ok
UPGRADE->updater->start|ok
UPGRADE->svc->stop_ui|ok
UPGRADE->svc->stop_svc|ok
UPGRADE->svc->delete_old_files|killed|ok
UPGRADE->svc->extract_svc|killed
copy setup image start|killed
UPGRADE->svc->svc->upgrade->vimo_svc_install|killed
UPGRADE->svc->registry_run|killed
UPGRADE->bext_chrome_inline|killed
TABLE

run_uninstall
check_eq "clean uninstall: exit code" 0 "$RC"
product_state "$E2E_DIR/clean_uninstall"

# Uninstall steps: the record keeps "uninstall" throughout.
while read -r needle; do
    mark=$(($(wc -l <"$LOG") + 1))
    run_setup --silent --no-rmt-conf
    check_eq "install before the uninstall killed at $needle: exit code" 0 "$RC"
    [ "$RC" = 0 ] || log_since "$mark"
    kill_setup "$needle" "$UNINSTALL_COPY" --remove-vimo --activex-vlc --silent
    check_eq "uninstall killed at $needle" yes "$KILLED"
    echo "killed at [$needle] in [$KILLED_IN]"
    check_record "uninstall killed at $needle" uninstall
    mark=$(($(wc -l <"$LOG") + 1))
    run_uninstall
    check_eq "uninstall after the kill at $needle: exit code" 0 "$RC"
    check_state "uninstall after the kill at $needle" "$E2E_DIR/clean_uninstall" ||
        log_since "$mark"
done <<'TABLE'
uninstall->uninstall->updater->stop
uninstall->uninstall->updater->svc_delete
uninstall->uninstall->svc->stop_ui
uninstall->uninstall->svc->delete_old_files
uninstall->uninstall->svc->registry_setup
uninstall->uninstall->svc->svc->uninstall->service_delete
uninstall->uninstall->svc->shortcuts
TABLE
finish
