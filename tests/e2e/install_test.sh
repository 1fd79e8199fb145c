#!/usr/bin/env bash
# A silent install, an upgrade over it and an uninstall, with the real
# setup.exe under Wine: files, registry values, services, shortcut, log.
. "$(dirname "$0")/lib.sh" "$1"
PF="$WINEPREFIX/drive_c/Program Files/Vimo"
APP=$PF/app
LOG=$PF/log/install.log
KEY='HKLM\SOFTWARE\Vimo'
UNINST='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Vimo'
RUN='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run'
PROGRAMS="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
WAPP='C:\Program Files\Vimo\app'
C=$WINEPREFIX/drive_c

# --- fresh install -------------------------------------------------------
run_setup --silent --no-rmt-conf
check_eq "install exit code" 0 "$RC"
for f in vimo.exe vimo_svc.exe vimo_br.exe vimo_updater.exe vimo_setup.exe vimo_cert.spc \
         vimo_chrome_ext_1.7.697.crx vlc/axvlc.dll image/Vimo-Setup-x64-1.7.697.exe; do
    check_file "$APP/$f"
done
cmp -s "$SETUP_EXE" "$APP/vimo_setup.exe" || fail "uninstall copy differs from setup.exe"
check_file "$LOG"
[ -f "$WIN_TEMP/install.log" ] && fail "temporary log left behind"
grep -q 'install NOTICE: START INSTALL' "$LOG" || fail "no START INSTALL in the log"
grep -q 'INSTALL->svc->extract_svc ok.' "$LOG" || fail "extract_svc not logged ok"
grep -q ' ERROR: ' "$LOG" && echo "note: ERROR lines in the install log:" && grep ' ERROR: ' "$LOG"

check_eq "version" 1.7.697 "$(reg_get "$KEY" version)"
check_eq "install_step" ok "$(reg_get "$KEY" install_step)"
check_eq "workdir" 'C:\Program Files\Vimo' "$(reg_get "$KEY" workdir)"
check_eq "installed_image" 'C:\Program Files\Vimo\app\image\Vimo-Setup-x64-1.7.697.exe' "$(reg_get "$KEY" installed_image)"
check_eq "kernel" 0 "$(reg_get "$KEY" kernel)"
check_eq "updater_version" 1.7.697 "$(reg_get "$KEY" updater_version)"
reg_export "$UNINST" | grep -qx '"DisplayName"="Vimo™ 1.7.697 - Clear Web"' \
    || fail "DisplayName: $(reg_export "$UNINST" | grep DisplayName)"
check_eq "DisplayVersion" 1.7.697 "$(reg_get "$UNINST" DisplayVersion)"
check_eq "DisplayIcon" "$WAPP\\vimo.exe" "$(reg_get "$UNINST" DisplayIcon)"
check_eq "UninstallString" "\"$WAPP\\vimo_setup.exe\" --remove-vimo   --activex-vlc" "$(reg_get "$UNINST" UninstallString)"
check_eq "Run value" "\"$WAPP\\vimo.exe\" --silent" "$(reg_get "$RUN" vimo)"
check_eq "browser emulation" 0x2711 "$(reg_get 'HKLM\Software\Wow6432Node\Microsoft\Internet Explorer\MAIN\FeatureControl\FEATURE_BROWSER_EMULATION' vimo_br.exe)"
reg_has 'HKLM\Software\Microsoft\SystemCertificates\TrustedPublisher\Certificates' \
    || fail "no certificate in TrustedPublisher"
check_file "$PROGRAMS/Vimo.lnk"
# the link's target path (LinkInfo keeps it in the ANSI code page)
{ strings "$PROGRAMS/Vimo.lnk"; strings -e l "$PROGRAMS/Vimo.lnk"; } |
    grep -qix 'C:\\Program Files\\Vimo\\app\\vimo.exe' \
    || fail "the shortcut does not name the user interface"
SVCS='HKLM\SYSTEM\CurrentControlSet\Services'
check_eq "engine command line" "\"$WAPP\\vimo_svc.exe\" --service" "$(reg_get "$SVCS\vimo_svc" ImagePath)"
check_eq "engine start type" 0x2 "$(reg_get "$SVCS\vimo_svc" Start)"
check_eq "updater command line" "\"$WAPP\\vimo_updater.exe\" --service --run-as vimo_updater" \
    "$(reg_get "$SVCS\vimo_updater" ImagePath)"
check_eq "updater service" RUNNING "$(svc_state vimo_updater)"
check_file "$PF/vimo_updater.exe.cid"
for step in init prerequisites archive_init welcome free_space create_dirs registry_init \
            updater svc svc-\>stop_ui svc-\>extract_svc svc-\>svc svc-\>shortcuts plugin; do
    grep -q "install NOTICE: INSTALL->${step//\\/} ok." "$LOG" || fail "step $step not logged ok"
done
ui_pid=$(wine_pids vimo.exe)
[ -n "$ui_pid" ] || fail "the user interface was not started"

# --- upgrade over it, with a product file kept busy ------------------------
# (nothing stops a program named vimo_plugin.exe outside plug-in mode)
cp "$(dirname "$SETUP_EXE")/tests/helpers/sleeper.exe" "$APP/vimo_plugin.exe"
"$WINE" "$WAPP\\vimo_plugin.exe" sleep &
busy=$!
sleep 2
run_setup --silent --no-rmt-conf
check_eq "upgrade exit code" 0 "$RC"
grep -q 'install NOTICE: START UPGRADE' "$LOG" || fail "no START UPGRADE in the log"
grep -q 'UPGRADE->svc->stop_ui ok.' "$LOG" || fail "stop_ui not logged ok"
check_eq "install_step after upgrade" ok "$(reg_get "$KEY" install_step)"
check_eq "updater service after upgrade" RUNNING "$(svc_state vimo_updater)"
check_file "$WIN_TEMP/vimo_plugin.exe.del"
"$WINE" 'C:\setup.exe' --extract >/dev/null 2>&1
cmp -s "$C/setup.exe_extracted/vimo_plugin.exe" "$APP/vimo_plugin.exe" || fail "busy file not replaced"
new_ui=$(wine_pids vimo.exe)
[ -n "$new_ui" ] && [ "$new_ui" != "$ui_pid" ] || fail "the user interface was not restarted ($ui_pid -> $new_ui)"
kill $busy 2>/dev/null

# --- a newer version installed: refused with 100 --------------------------
"$WINE" reg add "$KEY" /v version /d 1.7.698 /f >/dev/null 2>&1
run_setup --silent --no-rmt-conf
check_eq "exit code over a newer version" 100 "$RC"
"$WINE" reg add "$KEY" /v version /d 1.7.697 /f >/dev/null 2>&1

# --- uninstall from the uninstall copy -----------------------------------
"$WINE" "$WAPP\\vimo_setup.exe" --remove-vimo --activex-vlc --silent >"$E2E_DIR/out" 2>&1
check_eq "uninstall exit code" 0 "$?"
reg_has "$UNINST" && fail "uninstall entry left"
check_eq "Run value after uninstall" "" "$(reg_get "$RUN" vimo)"
check_eq "updater service after uninstall" "" "$(svc_state vimo_updater)"
check_eq "engine service after uninstall" "" "$(svc_state vimo_svc)"
check_no_file "$PROGRAMS/Vimo.lnk"
check_no_file "$APP/vimo.exe"
check_no_file "$APP/vimo_svc.exe"
check_no_file "$APP/vimo_updater.exe"
check_eq "install_step after uninstall" uninstall "$(reg_get "$KEY" install_step)"
grep -q 'uninstall->confirm ok.' "$LOG" || fail "no uninstall confirmation in the log"

finish
