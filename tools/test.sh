#!/usr/bin/env bash
# Installs what it needs, builds with the test settings and runs every test
# under Wine (each suite in a prefix of its own). Extra arguments go to ctest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/lib.sh"
build=${VIMO_TEST_BUILD:-$top/build-test}
"$top/tools/deps.sh" test >/dev/null
"$top/tools/build.sh" "$build" -DVIMO_TESTS=ON \
    -DVIMO_API_HOST=127.0.0.1:$VIMO_TEST_API_PORT -DVIMO_REPORT_HOST=127.0.0.1:$VIMO_TEST_REPORT_PORT \
    -DVIMO_SITE_HOST=127.0.0.1 -DVIMO_BUILD_TAG=test
. "$top/tools/wine-env.sh"
wine_template
ns_available || echo "test: no namespaces here (unshare needs root): the suites that use the" \
    "product's fixed ports take turns on $VIMO_PORTS_LOCK instead of running side by side" >&2
# The reproducibility test's two clean release builds are builds: made here,
# once per commit, so that they do not take the cores from the suites.
VIMO_RELEASE_TEST_WORK="$build/release-test" bash "$top/tests/release_test.sh" --build-only
# So are the fuzz targets (clang, with the sanitizers): the fuzz test runs them.
VIMO_FUZZ_BUILD="$build/fuzz" bash "$top/tools/fuzz.sh" --build-only
cd "$build"
# ctest starts the longest suites first when it knows their times, and the
# bundle's parts are dealt by them: a build that has none yet takes the table
# kept in the repository (tests/costs.txt, ctest's own format); later runs
# keep their own.
costs=Testing/Temporary/CTestCostData.txt
[ -s "$costs" ] || { mkdir -p "${costs%/*}" && cp "$top/tests/costs.txt" "$costs"; }
# Three times as many suites as cores: a Wine suite spends much of its time
# waiting for the programs it drives, each has its own namespaces, and on two
# cores the bundle's six parts then start at once. (One more, so that the
# fuzz test starts beside them, was slower: 240 s against 231-233 s.)
jobs=${VIMO_TEST_JOBS:-$((3 * $(nproc)))}
# The Windows suites run in the test bundle's parts, without the Linux side;
# each is also a test of its own labelled "direct", left out here unless
# the arguments ask for tests by name or label. The bundle is packed here,
# before the suites, as a build (its parts deal the suites by the times
# taken then); ctest then leaves out its own packing.
case " $* " in
*" -R"* | *" -L"* | *" -I"* | *" --tests-regex"* | *" --label"*) ;;
*)
    bash "$top/tests/bundle_test.sh" "$build" pack >/dev/null
    set -- -LE '^(direct|pack)$' -FS bundle "$@"
    ;;
esac
set +e
start=$(date +%s)
ctest --output-on-failure -j "$jobs" "$@" | tee "$build/ctest.out"
rc=${PIPESTATUS[0]}
set -e
# The ten slowest suites of this run, from ctest's lines
# "  5/73 Test #12: NAME ....   Passed   12.34 sec" and the bundle runner's
# "NAME   3 passed   0 failed   0 skipped   12.3 s" (in the bundle's parts).
echo "test: the ten slowest suites"
{
    sed -n 's/^ *[0-9]*\/[0-9]* *Test *#[0-9]*: \([^ ]*\) .* \([0-9.]*\) sec$/\2 \1/p' \
        "$build/ctest.out"
    find "$build/bundle-runs" -name '*.txt' -newermt "@$start" -exec \
        awk '$3 == "passed" && $NF == "s" { print $(NF - 1), $1 " (in the bundle)" }' {} + \
        2>/dev/null
} | sort -rn | head -10 | awk '{ n = $1; $1 = ""; printf "test: %8.1f s %s\n", n, $0 }'
exit "$rc"
