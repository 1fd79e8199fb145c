#!/usr/bin/env bash
# The main job: builds setup.exe and runs it for real in a scratch Wine prefix,
# then shows the log it wrote.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VIMO_DEMO_BUILD:-$top/build}
"$top/tools/build.sh" "$build" -DVIMO_TESTS=OFF
. "$top/tools/wine-env.sh"
scratch=$(mktemp -d /tmp/vimo-demo.XXXXXX)
export WINEPREFIX=$scratch/pfx
wine_prefix_new "$WINEPREFIX"
trap 'wine_prefix_stop "$WINEPREFIX"; rm -rf "$scratch"' EXIT
cp "$build/setup.exe" "$scratch/pfx/drive_c/setup.exe"

run() {
    echo "\$ ${ZERR:+ZERR=$ZERR }setup.exe $*"
    set +e; "$WINE" 'C:\setup.exe' "$@"; rc=$?; set -e
    echo "exit code: $rc"; echo
}
run --bogus
run -- --silent
ZERR=DEBUG.install run
run -v --silent --no-rmt-conf
user=$(ls "$WINEPREFIX/drive_c/users" | grep -v Public | head -1)
log=$WINEPREFIX/drive_c/users/$user/Temp/install.log
echo "== install.log (C:\\users\\$user\\Temp\\install.log) =="
if [ -f "$log" ]; then tr -d '\r' < "$log"; else echo "(no log found)"; fi
