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
    echo "\$ setup.exe $*"
    set +e; "$WINE" 'C:\setup.exe' "$@"; rc=$?; set -e
    echo "exit code: $rc"; echo
}
run --bogus
run -- --silent
ZERR=DEBUG.install run
run -v --silent --no-rmt-conf
tmp=$(WINEPREFIX=$WINEPREFIX "$WINE" cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')
log=$(WINEPREFIX=$WINEPREFIX /usr/lib/wine/winepath -u "$tmp\\install.log" 2>/dev/null || true)
echo "== install.log ($tmp\\install.log) =="
[ -n "$log" ] && [ -f "$log" ] && cat "$log" || echo "(no log found)"
