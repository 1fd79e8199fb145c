#!/usr/bin/env bash
# The full-disk suite (e2e_full_disk_test.exe, full_disk_test.cpp) needs a
# small drive it may fill: a tmpfs (mounting one needs root, as the test
# machines run it) that the suite's Wine prefix sees as drive E:, and a
# folder C:\small_vimo holding a link app to its folder app, which the suite
# moves into place as the product folder.
. "$(dirname "$0")/lib.sh" "$1"
SMALL=$E2E_DIR/small
mkdir -p "$SMALL"
mount -t tmpfs -o size=4m tmpfs "$SMALL" || { echo "cannot mount a tmpfs (needs root)"; exit 1; }
trap 'wine_prefix_stop "$WINEPREFIX"; umount "$SMALL"; rm -rf "$E2E_DIR"' EXIT
mkdir "$SMALL/app"
ln -s "$SMALL" "$WINEPREFIX/dosdevices/e:"
mkdir "$WINEPREFIX/drive_c/small_vimo"
ln -s "$SMALL/app" "$WINEPREFIX/drive_c/small_vimo/app"
VIMO_E2E_SMALL_DRIVE=E: VIMO_E2E_SMALL_HOLDER='C:\small_vimo' \
    "$WINE" "$(dirname "$SETUP_EXE")/tests/e2e/e2e_full_disk_test.exe" | tee "$E2E_DIR/out"
rc=${PIPESTATUS[0]}
# Given the drive, no case may skip.
! grep -q '^\[  SKIPPED \]' "$E2E_DIR/out" || { echo "FAIL: a case skipped"; exit 1; }
exit "$rc"
