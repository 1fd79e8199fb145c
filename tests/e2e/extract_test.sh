#!/usr/bin/env bash
# setup.exe --extract under Wine: the tree it writes is the one GNU tar
# extracts from the same payload, a second run gives the same tree, and a
# damaged installer fails with -1 after its message.
. "$(dirname "$0")/lib.sh" "$1"
BUILD=$(dirname "$SETUP_EXE")
C=$WINEPREFIX/drive_c

# name, size and (for files) modification time of everything under $1
listing() {
    (cd "$1" && find . -mindepth 1 \( -type f -printf '%P %s %T@\n' \) -o \( -type d -printf '%P/\n' \) | sort)
}

ref=$E2E_DIR/ref
mkdir -p "$ref"
tar -xf "$BUILD/payload/payload.tar" -C "$ref"

mkdir -p "$C/x/setup.exe_extracted/old"
echo stale > "$C/x/setup.exe_extracted/old/stale.txt"
cp "$SETUP_EXE" "$C/x/setup.exe"
for round in 1 2; do
    "$WINE" 'C:\x\setup.exe' --extract >"$E2E_DIR/out" 2>&1
    rc=$?
    check_eq "exit code of --extract (round $round)" 0 "$rc"
    out=$C/x/setup.exe_extracted
    check_eq "extracted tree (round $round)" "$(listing "$ref")" "$(listing "$out")"
    diff -r "$ref" "$out" >/dev/null || fail "contents differ from GNU tar's (round $round)"
done
[ -e "$C/x/setup.exe_extracted/old" ] && fail "old contents of the target were not removed"

# Damaged installers: no payload resource, or one shorter than 20 bytes.
for exe in setup_no_payload setup_tiny_payload; do
    cp "$BUILD/damaged/$exe.exe" "$C/x/$exe.exe"
    "$WINE" "C:\\x\\$exe.exe" --extract --silent >"$E2E_DIR/out" 2>"$E2E_DIR/err"
    rc=$?
    check_eq "exit code of $exe --extract" 255 "$rc"
    check_contains "$exe message" "install ERROR: msg_box(silent 1): There is a problem with the Vimo installer." \
        "$(tr -d '\r' <"$E2E_DIR/err")"
    [ -e "$C/x/$exe.exe_extracted" ] && fail "$exe created its target"
done

finish
