#!/usr/bin/env bash
# The main job: builds setup.exe with the maker's two servers on loopback and
# runs it for real in a scratch Wine prefix against a stand-in of them: a
# silent install, an upgrade over it, the extract option and the uninstall
# from the installed copy, showing what each left on the system and the
# events that arrived.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/lib.sh"
build=${VIMO_DEMO_BUILD:-$top/build}
api_port=$VIMO_DEMO_API_PORT report_port=$VIMO_DEMO_REPORT_PORT
"$top/tools/build.sh" "$build" -DVIMO_TESTS=OFF \
    -DVIMO_API_HOST=127.0.0.1:$api_port -DVIMO_REPORT_HOST=127.0.0.1:$report_port
. "$top/tools/wine-env.sh"
scratch=$(mktemp -d /tmp/vimo-demo.XXXXXX)
export WINEPREFIX=$scratch/pfx
echo "== a fresh Wine prefix in $WINEPREFIX"
wine_prefix_new "$WINEPREFIX"

# The stand-in servers: a configuration that names the browser and a
# download identifier; every report request that arrives is printed.
cat > "$scratch/conf.json" <<'JSON'
{"params": {"installer": "--no-ext-install"}, "browser": {"browser": "chrome"},
 "track_download_id": "demo-download-1"}
JSON
server=
trap '[ -z "$server" ] || kill $server 2>/dev/null; wine_prefix_stop "$WINEPREFIX"; rm -rf "$scratch"' EXIT
standin_start "$scratch/server.out" "$scratch/server.err" --api-port $api_port \
    --report-port $report_port --conf "$scratch/conf.json"
server=$STANDIN_PID
seen=0
# Prints the requests the servers received since the last call.
events() {
    local n
    n=$(wc -l < "$scratch/server.out")
    echo "-- arrived at the servers:"
    tail -n +"$((seen + 1))" "$scratch/server.out" | head -n "$((n - seen))" |
        sed 's/ ver=1.7.697$//; s/^/   /' | cut -c1-150
    seen=$n
}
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
run 'C:\setup.exe' --silent
state
events
echo "-- install.log (the steps):"
tr -d '\r' < "$log" | grep -E 'START|NOTICE: (INSTALL|UPGRADE)->[a-z_]+ (ok|failed)|setup (started|exited)' | sed 's/^/   /'

run 'C:\setup.exe' --silent
echo "-- install.log of the upgrade (stopping the running product, last lines):"
sed -n '/START UPGRADE/,$p' "$log" | tr -d '\r' |
    grep -E 'asking .* to quit|failed ipc|refused to quit|waiting for .* to die|is still alive|stop_(ui|svc) (ok|failed)|GET http://127.0.0.1|terminating|killing svc' |
    sed 's/^/   /'
tr -d '\r' < "$log" | tail -4 | sed 's/^/   /'
events

run 'C:\setup.exe' --extract --no-rmt-conf
events
echo "-- C:\\setup.exe_extracted:"; (cd "$WINEPREFIX/drive_c/setup.exe_extracted" && find . -type f | sort | sed 's/^/   /')

run 'C:\Program Files\Vimo\app\vimo_setup.exe' --remove-vimo --activex-vlc --silent
state
events
