#!/usr/bin/env bash
# tools/screens.sh OUT_DIR
# Builds setup.exe and takes a picture of every installer window and box as a
# user meets them, under Xvfb at 96 and 144 DPI, driving the real program:
#   older-version box -> welcome window -> quit question
#   welcome window -> progress window -> quit question
#   damaged-installer box -> install-failed box
#   uninstall confirmation -> uninstall progress window
#   already-running box (a second installer beside the first)
# Writes OUT_DIR/NAME-96.png and OUT_DIR/NAME-144.png. The build goes to
# $VIMO_SCREENS_BUILD (build-screens/ by default) with the product's own site
# address and the servers on 127.0.0.1; nothing is sent anywhere. The runs
# take place in namespaces of their own (ns_exec in wine-env.sh), as the
# suites do: the installed product listens on its fixed loopback ports.
# Windows that go away by themselves (the progress windows end with their
# installation) are held: the program stands still from the moment the
# window has painted until its picture is taken. A failure says what failed.
set -eEuo pipefail
[ $# -eq 1 ] || { echo "usage: tools/screens.sh OUT_DIR" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/lib.sh"
mkdir -p "$1"
out=$(cd "$1" && pwd)
dpi=
trap 'echo "screens: failed${dpi:+ at $dpi dpi}, line $LINENO: $BASH_COMMAND" >&2' ERR
build=${VIMO_SCREENS_BUILD:-$top/build-screens}
"$top/tools/build.sh" "$build" -DVIMO_TESTS=ON \
    -DVIMO_API_HOST=127.0.0.1:$VIMO_TEST_API_PORT -DVIMO_REPORT_HOST=127.0.0.1:$VIMO_TEST_REPORT_PORT \
    --target setup setup_no_payload vimo_winview
. "$top/tools/wine-env.sh"
wine_template
if [ -z "${VIMO_SUITE_NS:-}" ]; then
    ns_exec bash "$0" "$@" ||
        echo "screens: no namespaces here (unshare needs root): the product shares the" \
            "machine's loopback ports" >&2
fi

work=$(mktemp -d /tmp/vimo-screens.XXXXXX)
xvfb_pid=
pfx=
cleanup() {
    [ -n "$pfx" ] && wine_prefix_stop "$pfx"
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
x_display_start "$work" -screen 0 1280x1024x24 || exit 1
xvfb_pid=$XVFB_PID
export DISPLAY=$XVFB_DISPLAY

# What the program is run with: no install configuration, no events, no
# browser pages.
args=(--no-rmt-conf --no-analytics --no-ext-install)

# The dialogs' control ids by their names in the installer's headers.
ui_id() {
    local n
    n=$(sed -n "s/.*\b$1 = \([0-9]*\).*/\1/p" "$top/pkg/install/ui.h" "$top/pkg/install/window.h" | head -1)
    [ -n "$n" ] || { echo "screens: no control $1 in pkg/install/ui.h or window.h" >&2; exit 1; }
    echo "$n"
}
for name in UI_ID_YES UI_ID_NO UI_ID_RETRY UI_ID_CLOSE_THIS UI_ID_CLOSE_OTHER UI_ID_BOX_TEXT \
    UI_ID_WELCOME_CANCEL UI_ID_WELCOME_INSTALL UI_ID_PROGRESS UI_ID_WAIT; do
    declare "$name=$(ui_id $name)"
done
ID_CANCEL=2 # the system's IDCANCEL: what Esc and the close box answer

wv() { "$WINE" 'C:\winview.exe' "$@" | tr -d '\r'; }
# shot HWND NAME: the window as the screen shows it, as NAME-DPI.png.
shot() {
    wv shot "$1" 'C:\shot.bmp' >/dev/null
    python3 "$top/tools/bmp2png.py" "$pfx/drive_c/shot.bmp" "$out/$2-$dpi.png"
    echo "$2-$dpi.png"
}
# wait_for ID: the window that shows control ID (fails the script if none).
wait_for() {
    local w
    w=$(wv wait "$1" 20000) || { echo "screens: no window with control $1 at $dpi dpi" >&2; exit 1; }
    echo "$w"
}
# hold_from ID, then held: the window that will show control ID, caught as
# soon as it has painted and held with its program standing still (winview
# hold), for a window that its program closes by itself. hold_from starts the
# look-out before the action that brings the window; held waits for it and
# sets HELD to the window.
hold_from() {
    "$WINE" 'C:\winview.exe' hold "$1" 60000 >"$work/held" 2>"$work/held.err" &
    holder=$!
    held_id=$1
    local i
    for i in $(seq 600); do
        grep -q looking "$work/held" && return 0
        kill -0 "$holder" 2>/dev/null || break
        sleep 0.05
    done
    echo "screens: the look-out for control $1 did not start at $dpi dpi:" \
        "$(cat "$work/held.err")" >&2
    exit 1
}
held() {
    wait "$holder" ||
        { echo "screens: the window with control $held_id was not caught at $dpi dpi:" \
            "$(tr -d '\r' <"$work/held.err")" >&2; exit 1; }
    HELD=$(tr -d '\r' <"$work/held" | tail -1)
}
reg() { "$WINE" reg "$@" >/dev/null 2>&1; }

for dpi in 96 144; do
    pfx=$work/pfx-$dpi
    export WINEPREFIX=$pfx
    wine_prefix_new "$pfx"
    reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f
    cp "$build/setup.exe" "$pfx/drive_c/setup.exe"
    cp "$build/damaged/setup_no_payload.exe" "$pfx/drive_c/setup_damaged.exe"
    cp "$build/tests/helpers/winview.exe" "$pfx/drive_c/winview.exe"

    # A newer version installed: the older-version box; Esc installs anyway.
    reg add 'HKLM\SOFTWARE\Vimo' /v version /d 1.7.698 /f
    reg add 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Vimo' /f
    "$WINE" 'C:\setup.exe' "${args[@]}" >/dev/null 2>&1 &
    run=$!
    w=$(wait_for "$UI_ID_CLOSE_THIS"); shot "$w" older-version
    wv press "$w" "$ID_CANCEL" >/dev/null
    w=$(wait_for "$UI_ID_WELCOME_INSTALL"); shot "$w" welcome
    wv press "$w" "$UI_ID_WELCOME_CANCEL" >/dev/null
    b=$(wait_for "$UI_ID_NO"); shot "$b" quit-welcome
    wv press "$b" "$UI_ID_YES" >/dev/null
    wait $run || true
    reg delete 'HKLM\SOFTWARE\Vimo' /f
    reg delete 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Vimo' /f

    # The installation: welcome, progress, the quit question, quitting. The
    # progress window is held while it is pictured and asked to quit; once
    # let go, the question holds the installation.
    "$WINE" 'C:\setup.exe' "${args[@]}" >/dev/null 2>&1 &
    run=$!
    w=$(wait_for "$UI_ID_WELCOME_INSTALL")
    hold_from "$UI_ID_PROGRESS"
    wv press "$w" "$UI_ID_WELCOME_INSTALL" >/dev/null
    held; w=$HELD; shot "$w" progress
    wv press "$w" "$ID_CANCEL" >/dev/null
    wv release "$w"
    b=$(wait_for "$UI_ID_NO"); shot "$b" quit-progress
    wv press "$b" "$UI_ID_YES" >/dev/null
    wait $run || true

    # A second installer beside a first one.
    "$WINE" 'C:\setup.exe' "${args[@]}" >/dev/null 2>&1 &
    first=$!
    w=$(wait_for "$UI_ID_WELCOME_INSTALL")
    "$WINE" 'C:\setup.exe' "${args[@]}" >/dev/null 2>&1 &
    second=$!
    b=$(wait_for "$UI_ID_CLOSE_OTHER"); shot "$b" already-running
    wv press "$b" "$UI_ID_CLOSE_THIS" >/dev/null
    wait $second || true
    wv press "$w" "$UI_ID_WELCOME_CANCEL" >/dev/null
    b=$(wait_for "$UI_ID_NO")
    wv press "$b" "$UI_ID_YES" >/dev/null
    wait $first || true

    # An installer without its archive: damaged, then the retry question.
    "$WINE" 'C:\setup_damaged.exe' "${args[@]}" >/dev/null 2>&1 &
    run=$!
    b=$(wait_for "$UI_ID_BOX_TEXT"); shot "$b" damaged
    wv press "$b" "$UI_ID_YES" >/dev/null
    b=$(wait_for "$UI_ID_RETRY"); shot "$b" install-failed
    wv press "$b" "$UI_ID_CLOSE_THIS" >/dev/null
    wait $run || true

    # Uninstalling: the confirmation, then the uninstall progress window.
    "$WINE" 'C:\setup.exe' --silent "${args[@]}" >/dev/null 2>&1 || true
    "$WINE" 'C:\Program Files\Vimo\app\vimo_setup.exe' --remove-vimo "${args[@]}" \
        >/dev/null 2>&1 &
    run=$!
    b=$(wait_for "$UI_ID_NO"); shot "$b" uninstall-confirm
    hold_from "$UI_ID_WAIT"
    wv press "$b" "$UI_ID_YES" >/dev/null
    held; w=$HELD; shot "$w" uninstall-progress
    wv release "$w"
    wait $run || true

    wine_prefix_stop "$pfx"
    rm -rf "$pfx"
    pfx=
done
