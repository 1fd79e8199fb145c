#!/usr/bin/env bash
# The report-file decoder against the writer: the error-report suite writes
# an enciphered report file (its first case, kept where this script can read
# it) and tools/perr_decode.py, given the build's pass phrase, must print its
# record with a matching checksum, and refuse it with another pass phrase.
# Usage: perr_decode_test.sh BUILD_DIR
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/wine-env.sh"
wine_test_env
suite_isolate "$0" "$@"
build=$1
work=$(mktemp -d /tmp/vimo-perr-decode.XXXXXX)
export WINEPREFIX=$work/pfx
trap 'wine_prefix_stop "$WINEPREFIX"; rm -rf "$work"' EXIT
wine_prefix_new "$WINEPREFIX" || exit 125

VIMO_PERR_TEST_KEEP=C:/kept "$WINE" "$build/tests/util_perr_test.exe" \
    --gtest_filter=PerrTest.ReportLineWritesAnEncipheredFileAndARequest >"$work/suite.out" 2>&1 ||
    { cat "$work/suite.out"; echo "FAIL: the suite failed"; exit 1; }
files=("$WINEPREFIX"/drive_c/kept/*_perr_install_admin.log)
[ -f "${files[0]}" ] || { cat "$work/suite.out"; echo "FAIL: the suite kept no report file"; exit 1; }
pass=$(sed -n 's/^VIMO_PERR_PASSPHRASE:STRING=//p' "$build/CMakeCache.txt")

fails=0
python3 "$top/tools/perr_decode.py" "$pass" "${files[0]}" >"$work/decoded" 2>"$work/err"
rc=$?
first=$(head -1 "$work/decoded")
echo "decoded (exit $rc): $first"
[ "$rc" -eq 0 ] && [ ! -s "$work/err" ] && [ "$first" = "perr_install_admin need admin permissions" ] ||
    { echo "FAIL: the right pass phrase did not decode the record"; cat "$work/err"; fails=1; }
other=$(printf '%016x' $((0x${pass} ^ 1)))
python3 "$top/tools/perr_decode.py" "$other" "${files[0]}" >/dev/null 2>"$work/err"
rc=$?
echo "with another pass phrase (exit $rc): $(head -1 "$work/err")"
[ "$rc" -eq 1 ] && grep -q "checksum mismatch" "$work/err" ||
    { echo "FAIL: another pass phrase was not refused"; fails=1; }
[ "$fails" -eq 0 ] && echo "PASS"
exit "$fails"
