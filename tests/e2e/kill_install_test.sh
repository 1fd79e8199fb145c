#!/usr/bin/env bash
# A first installation killed at a table of its steps (the process ends at
# once, as in a crash or a power cut, the moment its log shows the step's
# line), each in a fresh system: the record holds the step once the product
# sub-sequence has begun, and the next silent run finishes the installation
# and leaves the product a clean installation leaves.
. "$(dirname "$0")/lib.sh" "$1"
KEY='HKLM\SOFTWARE\Vimo'

# fresh_system: a new prefix from the template in place of the last one.
fresh_system() {
    wine_prefix_stop "$WINEPREFIX"
    wine_prefix_new "$WINEPREFIX"
    cp "$SETUP_EXE" "$WINEPREFIX/drive_c/setup.exe"
}

run_setup --silent --no-rmt-conf
check_eq "clean install: exit code" 0 "$RC"
product_state "$E2E_DIR/clean_install"
grep -q "'vimo.exe'" "$E2E_DIR/clean_install" || fail "clean install: no user interface running"

# RECORD: the step record after the kill (check_record; "none": no record
# yet), BEFORE: the record when the kill came before the step's own record.
while IFS='|' read -r needle record before; do
    fresh_system
    kill_setup "$needle" 'C:\setup.exe' --silent --no-rmt-conf
    check_eq "install killed at $needle" yes "$KILLED"
    echo "killed at [$needle] in [$KILLED_IN]"
    check_record "install killed at $needle" "${record/none/}" "$before"
    run_setup --silent --no-rmt-conf
    check_eq "install after the kill at $needle: exit code" 0 "$RC"
    check_eq "install after the kill at $needle: record" ok "$(reg_get "$KEY" install_step)"
    check_state "install after the kill at $needle" "$E2E_DIR/clean_install"
done <<'TABLE'
INSTALL->create_dirs|none
INSTALL->registry_init|none
INSTALL->updater->extract|none
INSTALL->updater->test_running|none
INSTALL->svc->stop_svc|none
INSTALL->svc->delete_old_files|killed|none
copy setup image start|killed
INSTALL->svc->registry_setup|killed
INSTALL->svc->svc->install->vimo_svc_install|killed
INSTALL->svc->shortcuts|killed
INSTALL->bext_ff_inline|killed
TABLE
finish
