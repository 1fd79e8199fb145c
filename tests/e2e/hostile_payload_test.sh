#!/usr/bin/env bash
# Installers carrying hostile or damaged payloads: member names that climb
# out of the target, absolute, drive-letter and backslash names, links and
# GNU long names, truncated archives, bad header checksums and members larger
# than the archive. In every mode that extracts (--extract, install, upgrade,
# plug-in) each one takes the damaged-installer path, exits -1 and writes
# nothing outside the temporary log.
. "$(dirname "$0")/lib.sh" "$1"
BUILD=$(dirname "$SETUP_EXE")
C=$WINEPREFIX/drive_c
DAMAGED="install ERROR: msg_box(silent 1): There is a problem with the Vimo installer."
cp "$BUILD/tests/helpers/payload_swap.exe" "$C/payload_swap.exe"
mkdir -p "$C/h" "$C/p"
kinds=$(python3 "$(dirname "$0")/make_payloads.py" "$C/p")
for k in $kinds; do
    "$WINE" 'C:\payload_swap.exe' 'C:\setup.exe' "C:\\h\\$k.exe" "C:\\p\\$k.tar" ||
        fail "payload_swap $k"
done
rm -rf "$C/p"

# Everything on the C: drive that a run could write, with sizes and times;
# the temporary directory and the log directory (the run's own log and its
# install-failed report) and Wine's own tree are left out.
snapshot() {
    (cd "$C" && find . -path ./windows -prune -o -path "./users/$WIN_USER/Temp" -prune \
        -o -path "./Program Files/Vimo/log" -prune -o -path ./h -prune -o -printf '%P %s %T@\n' | sort)
}

# run_hostile KIND WHAT ARGS...: C:\h\KIND.exe with ARGS must end on the
# damaged-installer path and leave the drive as it was.
run_hostile() {
    local kind=$1 what=$2
    shift 2
    local before
    before=$(snapshot)
    "$WINE" "C:\\h\\$kind.exe" "$@" >"$E2E_DIR/out" 2>"$E2E_DIR/err"
    local rc=$?
    check_eq "$kind $what: exit code" 255 "$rc"
    check_contains "$kind $what: damaged-installer answer" "$DAMAGED" "$(tr -d '\r' <"$E2E_DIR/err")"
    check_eq "$kind $what: files on C:" "$before" "$(snapshot)"
    [ -z "$(find "$E2E_DIR" -iname x.txt -o -iname first.txt)" ] ||
        fail "$kind $what: wrote $(find "$E2E_DIR" -iname x.txt -o -iname first.txt)"
    [ -e "$C/h/$kind.exe_extracted" ] && fail "$kind $what: created the extraction dir"
}

# A sound installation to upgrade from, and a second copy of it for the
# fresh-install runs, which need a prefix without the product.
for k in $kinds; do
    run_hostile "$k" "--extract" --extract --silent
    run_hostile "$k" "install" --silent --no-rmt-conf
    run_hostile "$k" "plug-in" --silent --plugin vimo_test --no-rmt-conf
done
check_no_file "$C/Program Files/Vimo/app/vimo.exe"

run_setup --silent --no-rmt-conf
check_eq "sound install exit code" 0 "$RC"
check_file "$C/Program Files/Vimo/app/vimo.exe"
for k in $kinds; do
    run_hostile "$k" "upgrade" --silent --no-rmt-conf
done
check_eq "version after the refused upgrades" 1.7.697 \
    "$(reg_get 'HKLM\SOFTWARE\Vimo' version)"
finish
