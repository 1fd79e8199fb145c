#!/usr/bin/env bash
# What Windows and a user get of setup.exe's windows: its manifest declares
# it DPI aware (system aware), so that Windows hands it the screen's DPI
# instead of stretching it; and at 144 DPI the real program scales its
# windows itself. (Wine hands every program the screen's DPI whatever its
# manifest says, so the manifest is read as the system reads it.)
. "$(dirname "$0")/lib.sh" "$1"
# The display first: Wine's desktop process starts with the first program.
xvfb_start
BUILD=$(dirname "$SETUP_EXE")
cp "$BUILD/tests/helpers/winview.exe" "$WINEPREFIX/drive_c/winview.exe"
wv() { "$WINE" 'C:\winview.exe' "$@" | tr -d '\r'; }

out=$(wv manifest 'C:\setup.exe')
check_contains "manifest" "dpiAware=true" "$out"
check_contains "manifest" "dpiAwareness=system" "$out"

"$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1
"$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
"$WINE" 'C:\setup.exe' --no-rmt-conf --no-analytics --no-ext-install >/dev/null 2>&1 &
run=$!
# The welcome window (400x335) and its quit question (293x126), scaled by 1.5.
if w=$(wv wait 1101 20000); then
    check_eq "welcome window at 144 dpi" "600 503" "$(wv size "$w")"
    wv press "$w" 1002 >/dev/null
    if b=$(wv wait 7 20000); then
        check_eq "quit question at 144 dpi" "440 189" "$(wv size "$b")"
        wv press "$b" 6 >/dev/null
    else
        fail "no quit question"
    fi
else
    fail "no welcome window"
fi
wait $run
check_eq "exit code after quitting" 255 "$?"
finish
