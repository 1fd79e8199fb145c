#!/usr/bin/env bash
# setup.exe downloaded into a folder that also holds DLLs named like system
# DLLs (a Downloads folder someone else could write to) loads none of them:
# not for an extraction, a silent install, a crash (whose report loads the
# debugging library) or an uninstall from the installed copy among planted
# DLLs of its own, and each of those runs still does its work.
#
# Windows looks for a DLL outside its known DLLs in the program's folder
# first; Wine looks for a native DLL there first when told to prefer native
# ones, which the overrides below do for every planted name. Each planted DLL
# (tests/helpers/planted.dll under the system DLL's name) leaves a file in
# C:\planted_ran when it is loaded, and refuses to load.
. "$(dirname "$0")/lib.sh" "$1"
C=$WINEPREFIX/drive_c
PF=$C/Program\ Files/Vimo
LOG=$PF/log/install.log
APP=$PF/app
WAPP='C:\Program Files\Vimo\app'
RAN=$C/planted_ran

# The installer's own imports outside the known DLLs, what it loads at run
# time, and what the system's libraries load for it. version.dll is left out:
# Wine's user32 imports it at load time (Windows' does not), so under Wine it
# would come from the program's folder whatever the program does.
PLANTED="winhttp crypt32 iphlpapi wininet winmm comctl32 uxtheme dbghelp bcrypt dnsapi
    userenv wtsapi32 cryptbase cryptsp firewallapi secur32 sspicli dwmapi propsys profapi"
OVERRIDES="$WINEDLLOVERRIDES;$(echo $PLANTED | tr ' ' ',')=n,b"

plant() { # DIR
    local n
    for n in $PLANTED; do cp "$HELPERS/planted.dll" "$1/$n.dll"; done
}
# planted_run WINDOWS_PROGRAM ARGS...: runs it with the overrides; sets RC.
planted_run() {
    WINEDLLOVERRIDES=$OVERRIDES "$WINE" "$@" >"$E2E_DIR/out" 2>&1
    RC=$?
}
check_none_ran() { # WHAT
    if [ -d "$RAN" ] && [ -n "$(ls "$RAN")" ]; then
        fail "$1: planted DLLs were loaded: $(ls "$RAN" | tr '\n' ' ')"
        rm -rf "$RAN"
    fi
}

# A program that imports WinHTTP at load time loads the planted one: proof
# that the overrides and the mark work here.
mkdir -p "$C/probe"
cp "$(dirname "$SETUP_EXE")/tests/imports/imports_winhttp_call.exe" "$C/probe/"
cp "$HELPERS/planted.dll" "$C/probe/winhttp.dll"
planted_run 'C:\probe\imports_winhttp_call.exe'
# (the mark carries the name as the importer spelled it)
ls "$RAN" 2>/dev/null | grep -qix 'winhttp.dll.ran' || fail "a planted DLL that is loaded leaves no mark"
rm -rf "$RAN" "$C/probe"

mkdir -p "$C/dl"
cp "$SETUP_EXE" "$C/dl/setup.exe"
plant "$C/dl"

# --- extraction --------------------------------------------------------------
planted_run 'C:\dl\setup.exe' --extract
check_eq "exit code of --extract" 0 "$RC"
check_file "$C/dl/setup.exe_extracted/vimo.exe"
check_none_ran "extraction"

# --- silent install ------------------------------------------------------------
planted_run 'C:\dl\setup.exe' --silent
check_eq "exit code of the install" 0 "$RC"
check_file "$APP/vimo_setup.exe"
check_eq "the engine runs" RUNNING "$(svc_state vimo_svc)"
check_none_ran "install"

# --- a crash during an upgrade -------------------------------------------------
# The engine holds its IPC quit for a while; a thread started from outside
# faults in the installer while it waits for the reply.
engine_restart --ipc-fault slow:60000
"$WINE" "$HELPERS/remote_fault.exe" setup.exe 'C:\Program Files\Vimo\log\install.log' \
    'asking vimo_svc.exe to quit' >"$E2E_DIR/fault.out" 2>&1 &
fault_pid=$!
planted_run 'C:\dl\setup.exe' --silent
wait $fault_pid || fail "no faulting thread was started: $(cat "$E2E_DIR/fault.out")"
check_eq "exit code of the crashed upgrade" 1 "$RC"
dumps=$(ls "$PF/log/"*_install_failed.dmp 2>/dev/null | wc -l)
check_eq "crash dumps written" 1 "$dumps"
check_none_ran "crash"

# --- uninstall from the installed copy, among DLLs planted beside it ------------
plant "$APP"
planted_run "$WAPP\\vimo_setup.exe" --remove-vimo --silent
check_eq "exit code of the uninstall" 0 "$RC"
check_no_file "$APP/vimo.exe"
check_none_ran "uninstall"

finish
