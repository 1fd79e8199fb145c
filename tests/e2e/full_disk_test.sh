#!/usr/bin/env bash
# A disk that fills while the payload is written: a small tmpfs mounted into
# the prefix (so this suite needs root, as the test machines run it). A
# member whose last bytes reach the disk only when its stream is closed
# fails the extraction like any short write; a re-run with room succeeds.
. "$(dirname "$0")/lib.sh" "$1"
BUILD=$(dirname "$SETUP_EXE")
C=$WINEPREFIX/drive_c
KEY='HKLM\SOFTWARE\Vimo'
LOG="$C/Program Files/Vimo/log/install.log"
APP="$C/Program Files/Vimo/app"
mounts=()
cleanup_mounts() {
    for m in "${mounts[@]}"; do umount "$m" 2>/dev/null; done
}
trap 'wine_prefix_stop "$WINEPREFIX"; cleanup_mounts; rm -rf "$E2E_DIR"' EXIT

# small_mount DIR KIB: a tmpfs of KIB KiB on DIR. Wine's processes are
# stopped around mounts and unmounts: its server keeps directories open, and
# the services run from the application directory.
small_mount() {
    wine_prefix_stop "$WINEPREFIX"
    mkdir -p "$1"
    mount -t tmpfs -o size="$2"k tmpfs "$1" || { echo "cannot mount a tmpfs (needs root)"; exit 1; }
    mounts+=("$1")
}
# fill DIR: takes every free block of the file system under DIR.
fill() {
    dd if=/dev/zero of="$1/fill" bs=4096 >/dev/null 2>&1 || true
    dd if=/dev/zero of="$1/fill2" bs=1 >/dev/null 2>&1 || true
}

# --extract: an installer carrying small files, on a drive with no room left.
cp "$BUILD/tests/helpers/payload_swap.exe" "$C/payload_swap.exe"
python3 "$(dirname "$0")/make_payloads.py" "$C" small_files >/dev/null
"$WINE" 'C:\payload_swap.exe' 'C:\setup.exe' 'C:\small.exe' 'C:\small_files.tar' || fail "payload_swap"
size_kib=$(( $(stat -c %s "$C/small.exe") / 1024 + 64 ))
small_mount "$C/d" "$size_kib"
cp "$C/small.exe" "$C/d/small.exe"
fill "$C/d"
"$WINE" 'C:\d\small.exe' --extract --silent >"$E2E_DIR/out" 2>"$E2E_DIR/err"
check_eq "--extract on a full disk: exit code" 255 "$?"
err=$(tr -d '\r' <"$E2E_DIR/err")
check_contains "--extract on a full disk: the failed write" "util/file ERROR: failed WriteFile(" "$err"
check_contains "--extract on a full disk: the result" "install ERROR: extract to C:/d/small.exe_extracted failed" "$err"
rm -f "$C/d/fill" "$C/d/fill2"
"$WINE" 'C:\d\small.exe' --extract --silent >"$E2E_DIR/out" 2>&1
check_eq "--extract with room: exit code" 0 "$?"
for i in 0 1 2 3 4 5 6 7; do
    check_eq "s$i.txt with room" 3000 "$(stat -c %s "$C/d/small.exe_extracted/s$i.txt" 2>/dev/null)"
done

# Install: the application directory on a drive with room for the updater
# (the first program written) but not for the rest. The extract step fails
# and is recorded, the failure is reported, and a re-run with room finishes
# the installation.
small_mount "$APP" 420
run_setup --silent --no-rmt-conf
check_eq "install on a full disk: exit code" 255 "$RC"
grep -q 'INSTALL->svc->extract_svc failed!' "$LOG" || fail "install: extract_svc did not fail"
check_eq "install: record of the failed step" 'INSTALL->svc->extract_svc' "$(reg_get "$KEY" install_step)"
ls "$C/Program Files/Vimo/log/"*_install_failed.log >/dev/null 2>&1 || fail "install: no install-failed report"
wine_prefix_stop "$WINEPREFIX"; umount "$APP" || fail "umount"
run_setup --silent --no-rmt-conf
check_eq "install with room: exit code" 0 "$RC"
check_eq "install with room: record" ok "$(reg_get "$KEY" install_step)"
check_file "$APP/vimo.exe"
check_eq "install with room: vimo.exe whole" "$(tar -xOf "$BUILD/payload/payload.tar" vimo.exe | md5sum)" \
    "$(md5sum <"$APP/vimo.exe")"

# Upgrade: the same with the product installed and running; the engine is
# left on on-demand start after the failure.
"$WINE" reg add "$KEY" /v install_step /d ok /f >/dev/null 2>&1
small_mount "$APP" 420
run_setup --silent --no-rmt-conf
check_eq "upgrade on a full disk: exit code" 255 "$RC"
check_eq "upgrade: record of the failed step" 'UPGRADE->svc->extract_svc' "$(reg_get "$KEY" install_step)"
check_eq "upgrade: engine start type" 0x3 \
    "$(reg_get 'HKLM\SYSTEM\CurrentControlSet\Services\vimo_svc' Start)"
wine_prefix_stop "$WINEPREFIX"; umount "$APP" || fail "umount"
run_setup --silent --no-rmt-conf
check_eq "upgrade with room: exit code" 0 "$RC"
check_eq "upgrade with room: record" ok "$(reg_get "$KEY" install_step)"
check_eq "upgrade with room: engine start type" 0x2 \
    "$(reg_get 'HKLM\SYSTEM\CurrentControlSet\Services\vimo_svc' Start)"
finish
