#!/usr/bin/env bash
# The main job: builds setup.exe and runs it for real in a scratch Wine
# prefix: a silent install, an upgrade over it, the extract option and the
# uninstall from the installed copy, showing what each left on the system.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VIMO_DEMO_BUILD:-$top/build}
"$top/tools/build.sh" "$build" -DVIMO_TESTS=OFF
. "$top/tools/wine-env.sh"
scratch=$(mktemp -d /tmp/vimo-demo.XXXXXX)
export WINEPREFIX=$scratch/pfx
echo "== a fresh Wine prefix in $WINEPREFIX"
wine_prefix_new "$WINEPREFIX"
trap 'wine_prefix_stop "$WINEPREFIX"; rm -rf "$scratch"' EXIT
cp "$build/setup.exe" "$WINEPREFIX/drive_c/setup.exe"
pf="$WINEPREFIX/drive_c/Program Files/Vimo"
log="$pf/log/install.log"

# Runs a command in the prefix; shows the end of what it wrote on stderr.
run() {
    echo
    echo "\$ $*"
    set +e; "$WINE" "$@" 2>"$scratch/err"; rc=$?; set -e
    # (report requests, "perr http://...", are left out here: they are long)
    { tr -d '\r' < "$scratch/err" | grep -v ' perr http' || true; } | tail -4 | sed 's/^/   /'
    echo "exit code: $rc"
}
reg() {
    { "$WINE" reg query "$@" 2>/dev/null || true; } | tr -d '\r' | sed -n 's/^ \{4\}//p'
}
state() {
    echo "-- files:"; (cd "$pf" 2>/dev/null && find . -type f | sort | sed 's/^/   /') || echo "   (none)"
    echo "-- HKLM\\SOFTWARE\\Vimo:"; reg 'HKLM\SOFTWARE\Vimo' | sed 's/^/   /'
    echo "-- uninstall entry:"; reg 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Vimo' | sed 's/^/   /'
    echo "-- Run value:"; reg 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run' /v vimo | sed 's/^/   /'
    for s in vimo_svc vimo_updater; do
        echo "-- service $s: $("$WINE" sc query $s 2>/dev/null | tr -d '\r' | awk '/STATE/ {print $4}')"
    done
    ls "$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Vimo.lnk" >/dev/null 2>&1 \
        && echo "-- shortcut: Start Menu\\Programs\\Vimo.lnk" || echo "-- shortcut: none"
}

run 'C:\setup.exe' --bogus
run 'C:\setup.exe' --silent --no-rmt-conf
state
echo "-- install.log (the steps):"
tr -d '\r' < "$log" | grep -E 'START|NOTICE: (INSTALL|UPGRADE)->[a-z_]+ (ok|failed)|setup (started|exited)' | sed 's/^/   /'

run 'C:\setup.exe' --silent --no-rmt-conf
echo "-- install.log of the upgrade (last lines):"
tr -d '\r' < "$log" | tail -8 | sed 's/^/   /'

run 'C:\setup.exe' --extract
echo "-- C:\\setup.exe_extracted:"; (cd "$WINEPREFIX/drive_c/setup.exe_extracted" && find . -type f | sort | sed 's/^/   /')

run 'C:\Program Files\Vimo\app\vimo_setup.exe' --remove-vimo --activex-vlc --silent
state
