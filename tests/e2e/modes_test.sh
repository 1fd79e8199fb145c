#!/usr/bin/env bash
# Installer runs other than the plain local one, under Wine: a second
# installer while one is running, plug-in mode, and remote upgrades as the
# product's updater starts them.
. "$(dirname "$0")/lib.sh" "$1"
BUILD=$(dirname "$SETUP_EXE")
C=$WINEPREFIX/drive_c
KEY='HKLM\SOFTWARE\Vimo'
LOG="$C/Program Files/Vimo/log/install.log"

# --- another installer holds the installer mutex: silent mode gives up ---
cp "$BUILD/tests/helpers/sleeper.exe" "$C/sleeper.exe"
"$WINE" 'C:\sleeper.exe' hold 'Global\VimoInstallMutex' &
holder=$!
sleep 2
run_setup --silent --no-rmt-conf
check_eq "exit code while another installer runs" 255 "$RC"
check_contains "already-running line" "install ERROR: The Vimo installer is already running" "$ERR"
case "$ERR" in *msg_box*) fail "a dialog was asked in silent mode" ;; esac
[ -d "$C/Program Files/Vimo/app" ] && fail "the blocked installer created the product dirs"
kill $holder 2>/dev/null
"$WINE" taskkill /f /im sleeper.exe >/dev/null 2>&1
wait $holder 2>/dev/null

# --- plug-in mode: a per-user installation, nothing machine-wide ---------
run_setup --plugin web --silent --no-rmt-conf
check_eq "plug-in install exit code" 0 "$RC"
PLUG="$C/users/$WIN_USER/AppData/Local/Vimo/web"
[ -d "$PLUG" ] || PLUG="$C/users/$WIN_USER/Local Settings/Application Data/Vimo/web"
check_file "$PLUG/app/vimo_plugin.exe"
check_no_file "$PLUG/app/vimo.exe"
check_no_file "$PLUG/app/vimo_setup.exe"
reg_has 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Vimo' && fail "plug-in mode wrote the uninstall entry"
check_eq "plug-in mode install_step" "" "$(reg_get "$KEY" install_step)"
check_eq "plug-in mode engine service" "" "$(svc_state vimo_svc)"
reg_export 'HKCU\Software\MozillaPlugins' | grep -q '"Path"=".*\\\\Vimo\\\\web\\\\app\\\\vlc"' \
    || fail "no Firefox-family plug-in path: $(reg_export 'HKCU\Software\MozillaPlugins')"

# --- a local install, then remote upgrades -------------------------------
run_setup --silent --no-rmt-conf
check_eq "local install exit code" 0 "$RC"
sleep 2   # the user interface starts the engine service

# the updater says nothing runs, but the user interface does: refused
run_setup --remote-install --updater-running --no-rmt-conf
check_eq "remote upgrade with a wrong expected state" 255 "$RC"
grep -q "expected vimo.exe to be down, but it's running at pid" "$LOG" || fail "no expected-state line"

# an unfinished earlier installation is not upgraded remotely...
"$WINE" reg add "$KEY" /v install_step /d 'INSTALL->svc->extract_svc' /f >/dev/null 2>&1
run_setup --remote-install --ui-running --svc-running --updater-running --force-kill --no-rmt-conf
check_eq "remote upgrade over an unfinished install" 255 "$RC"
grep -q 'cannot update unfinished installation. failed step INSTALL->svc->extract_svc' "$LOG" \
    || fail "no unfinished-installation line"

# ...unless forced; then it upgrades and restarts the product remotely
run_setup --remote-install --ui-running --svc-running --updater-running --force-kill \
    --force-install-unfinished --no-rmt-conf
check_eq "forced remote upgrade exit code" 0 "$RC"
grep -q 'install NOTICE: START UPGRADE' "$LOG" || fail "no START UPGRADE"
grep -q 'install NOTICE: doing updater upgrade' "$LOG" || fail "the updater was not handled"
grep -q 'install NOTICE: svc started with pid' "$LOG" || fail "the engine was not started remotely"
grep -q 'install NOTICE: starting new ui from pid' "$LOG" || fail "the user interface was not restarted"
check_eq "install_step after the remote upgrade" ok "$(reg_get "$KEY" install_step)"
check_eq "engine service after the remote upgrade" RUNNING "$(svc_state vimo_svc)"

finish
