#!/usr/bin/env bash
# The test bundle as a Windows machine gets it: tools/bundle.sh packs the
# build, the zip is unpacked onto drive C of a fresh Wine prefix and
# run-tests.cmd runs there from C:\vimo-tests with nothing of the Linux side:
# a bare environment and no Z: drive (the Linux file system). A Windows
# machine always has a desktop, so the run gets a private Xvfb display; it
# runs in namespaces of its own (ns_exec), so that the product's fixed
# loopback ports are its own too. Passes when the runner exits with 0,
# results.xml holds every suite of suites.txt, and no suite skipped a test
# for want of a fresh machine or a desktop (the prefix is one, and has one).
# Usage: bundle_test.sh BUILD_DIR [PART/PARTS]
#        bundle_test.sh BUILD_DIR pack
# With PART/PARTS, the unpacked bundle keeps only its share of the suites of
# suites.txt (dealt by their times), so that parts can run side by side,
# each in a prefix of its own. VIMO_BUNDLE_ZIP names a bundle already
# packed from BUILD_DIR (ctest packs it once for all parts, with "pack");
# without it the bundle is packed here. Each part keeps the runner's lines
# (one per suite, with its time) in BUILD_DIR/bundle-runs/.
set -u
build_times=$(realpath "$1")/bundle-runs
if [ "${2:-}" = pack ]; then
    # Packs BUILD_DIR/bundle-test, with the suite times the parts deal by:
    # those ctest keeps, and over them those of the bundle's last runs
    # (oldest first) where the suite passed: a failed one may have waited
    # to a limit, and a part dealt by that time would end long before the
    # others. Taken once here, so that every part of this run deals the
    # same way whenever it starts.
    tools=$(cd "$(dirname "$0")/../tools" && pwd)
    out=$(realpath "$1")/bundle-test
    bash "$tools/bundle.sh" "$out" "$1" || exit 1
    {
        cat "$1/Testing/Temporary/CTestCostData.txt" 2>/dev/null
        ls -tr "$build_times"/*.txt 2>/dev/null | while read -r f; do
            awk '$3 == "passed" && $4 == 0 && $NF == "s" { print $1, 1, $(NF - 1) }' "$f"
        done
    } | awk 'NF == 3 && $3 ~ /^[0-9.]+$/' >"$out/costs.txt"
    exit 0
fi
tools=$(cd "$(dirname "$0")/../tools" && pwd)
. "$tools/wine-env.sh"
# In namespaces of its own, as every suite: its loopback ports, its Wine
# server's directory and its processes are its own, and its prefix is an
# overlay on the template.
if [ -z "${VIMO_SUITE_NS:-}" ]; then
    ns_exec bash "$0" "$@"
    echo "FAIL: no namespaces of its own (unshare needs root)"
    exit 1
fi
wine_test_env
build=$(realpath "$1")
part=${2:-1/1}
work=$(mktemp -d /tmp/vimo-bundle.XXXXXX)
export WINEPREFIX=$work/pfx
xvfb=
trap 'wine_prefix_stop "$WINEPREFIX"; [ -z "$xvfb" ] || kill "$xvfb"; rm -rf "$work"' EXIT

zip=${VIMO_BUNDLE_ZIP:-}
if [ -z "$zip" ]; then
    bash "$tools/bundle.sh" "$work/out" "$build" || exit 1
    zip=$work/out/vimo-tests.zip
fi
wine_prefix_new "$WINEPREFIX" || exit 1
(cd "$WINEPREFIX/drive_c" && unzip -q "$zip") || exit 1
rm "$WINEPREFIX/dosdevices/z:"
top=$WINEPREFIX/drive_c/vimo-tests
if [ "$part" != 1/1 ]; then
    # The suites are dealt longest first, each to the part with the least
    # time so far, by the times taken when the bundle was packed (one second
    # for a suite not yet timed); without such times, in turn.
    costs=$(dirname "$zip")/costs.txt
    [ -f "$costs" ] || costs=$build/Testing/Temporary/CTestCostData.txt
    awk -v part="${part%/*}" -v parts="${part#*/}" '
        BEGIN { n = 0 }
        FILENAME != ARGV[ARGC - 1] { if (NF == 3) cost[$1] = $3; next }
        /^[ \t\r]*(#|$)/ { next }
        {
            name = $1; sub(/.*\\/, "", name); sub(/\.exe$/, "", name)
            line[n] = $0; c[n] = (name in cost) ? cost[name] : 1; n++
        }
        END {
            for (i = 0; i < n; i++) order[i] = i
            for (i = 1; i < n; i++)   # longest first; equal ones keep their order
                for (j = i; j > 0 && c[order[j]] > c[order[j - 1]]; j--) {
                    t = order[j]; order[j] = order[j - 1]; order[j - 1] = t
                }
            for (i = 0; i < n; i++) {
                k = order[i]; best = 1
                for (p = 2; p <= parts; p++) if (load[p] < load[best]) best = p
                load[best] += c[k]; mine[k] = best == part
            }
            for (i = 0; i < n; i++) if (mine[i]) print line[i]
        }' $([ -f "$costs" ] && echo "$costs") "$top/suites.txt" >"$work/suites.txt" &&
        mv "$work/suites.txt" "$top/suites.txt" || exit 1
    echo "bundle_runs: part $part: $(grep -c . "$top/suites.txt") suites"
fi

x_display_start "$work" || { echo "FAIL: no display"; exit 1; }
xvfb=$XVFB_PID

# Wine's own settings only: its prefix, quiet, the display, and a UTF-8
# locale, without which Wine cannot keep a name outside ASCII on the Linux
# file system (an NTFS disk keeps any).
start=$SECONDS
(cd "$top" && env -i PATH=/usr/bin:/bin WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all LANG=C.UTF-8 \
    DISPLAY="$XVFB_DISPLAY" "$WINE" cmd /c run-tests.cmd) | tr -d '\r' |
    tee "$work/runner.out"
rc=${PIPESTATUS[0]}
echo "bundle_runs: run-tests.cmd exited with $rc after $((SECONDS - start)) s"
mkdir -p "$build_times" &&
    cp "$work/runner.out" "$build_times/part-${part%/*}-of-${part#*/}.txt"

fails=0
[ "$rc" -eq 0 ] || fails=1
while read -r path _; do
    name=${path##*\\}
    name=${name%.exe}
    grep -q "<testsuite name=\"$name\"" "$top/results.xml" 2>/dev/null ||
        { echo "FAIL: $name is not in results.xml"; fails=1; }
done < <(tr -d '\r' <"$top/suites.txt")
# On this fresh prefix with a desktop no suite may skip for want of either.
for xml in "$top"/results/*.xml; do
    grep -q 'needs a fresh one' "$xml" 2>/dev/null &&
        { echo "FAIL: $(basename "$xml" .xml) found the prefix not fresh"; fails=1; }
    grep -q 'no desktop to make windows on' "$xml" 2>/dev/null &&
        { echo "FAIL: $(basename "$xml" .xml) found no desktop"; fails=1; }
done
# The suites that failed: the output's tail, then each failed test with its
# messages (the tail alone may not reach back to them).
awk '$5 == "failed" && $4 != 0 { print $1 }' "$work/runner.out" | while read -r name; do
    echo "---- $name"
    tr -d '\r' <"$top/results/$name.log" | tail -100
    python3 - "$top/results/$name.xml" <<'EOF'
import sys, xml.etree.ElementTree as ET
try:
    cases = list(ET.parse(sys.argv[1]).iter("testcase"))
except (OSError, ET.ParseError) as e:
    sys.exit(f"no results: {e}")
for case in cases:
    for failure in case.iter("failure"):
        print(f"FAILED {case.get('classname')}.{case.get('name')}:")
        print(failure.get("message", "").replace("\r", ""))
EOF
done
[ "$fails" -eq 0 ] && echo "bundle_runs: passed"
exit "$fails"
