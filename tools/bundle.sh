#!/usr/bin/env bash
# tools/bundle.sh OUT_DIR [BUILD_DIR]
# Packs the Windows test programs of a test build (BUILD_DIR, build-test/ by
# default), with setup.exe and what the suites read at run time, into
# OUT_DIR/vimo-tests/ and OUT_DIR/vimo-tests.zip, to be run on a Windows
# machine with run-tests.cmd (README.md, "Running the tests on Windows").
# The bundle keeps the build's layout: the suites find their files from
# their own place, as they do in the build.
set -euo pipefail
die() { echo "bundle: $*" >&2; exit 1; }
[ $# -ge 1 ] && [ $# -le 2 ] || die "usage: tools/bundle.sh OUT_DIR [BUILD_DIR]"
top=$(cd "$(dirname "$0")/.." && pwd)
out=$1
build=${2:-$top/build-test}
[ -d "$build" ] || die "no build in $build"
build=$(cd "$build" && pwd)
# A test build: tests built, and both servers on loopback, where the suites
# stand in for them.
setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" 2>/dev/null; }
[ "$(setting VIMO_TESTS)" = ON ] && [[ $(setting VIMO_API_HOST) = 127.0.0.1:* ]] &&
    [[ $(setting VIMO_REPORT_HOST) = 127.0.0.1:* ]] ||
    die "$build is not a test build (tools/test.sh makes one: tests on, servers on 127.0.0.1)"
[ -f "$build/build.ninja" ] || die "$build is not a Ninja build (tools/build.sh makes one)"
command -v zip >/dev/null || die "zip is missing (tools/deps.sh installs it)"

# What the suites start or read besides themselves, relative to the build:
# the programs (.exe and .dll) built into these folders, and these data.
programs=(
    .                 # setup.exe
    damaged           # installers without a usable payload
    product           # the product's programs that suites copy and start
    tests/helpers     # the helpers the unit and end-to-end suites start
    tests/helpers_sys
    tests/runner      # the runner that run-tests.cmd starts
)
# A suite that comes to read another file of the build adds it here.
data=(
    setup.debug         # setup.exe's symbols, for its crash dumps
    testdata/*.tar      # the archives of the tar and vfs suites (not their sources)
    payload/payload.tar # the prodctl suite takes the updater out of it
)
# The suites and their time-outs in seconds (those of CTest in tests/CMakeLists.txt):
# unit suites first, then the end-to-end ones, which install the product.
suite_dirs=("tests 300" "tests/e2e 600")

bundle=$out/vimo-tests
rm -rf "$bundle" "$out/vimo-tests.zip"
mkdir -p "$bundle"
# The build's current outputs: a suite since removed or renamed may have
# left its program behind.
targets=$(ninja -C "$build" -t targets all | sed -n 's/^\([^:]*\.\(exe\|dll\)\):.*/\1/p')
built() { grep -qxF "$1" <<<"$targets"; }

# copy REL [strip]: one file of the build into the bundle, as built or (the
# suites, which carry their symbols) stripped.
copy() {
    mkdir -p "$bundle/$(dirname "$1")"
    if [ $# -gt 1 ]; then
        x86_64-w64-mingw32-strip -o "$bundle/$1" "$build/$1"
    else
        cp "$build/$1" "$bundle/$1"
    fi
}

for d in "${programs[@]}"; do
    [ -d "$build/$d" ] || die "missing $build/$d (is the build complete?)"
    depth=2; [ "$d" != . ] || depth=1
    (cd "$build" && find "$d" -maxdepth $depth -type f \( -name '*.exe' -o -name '*.dll' \)) |
        sed 's|^\./||' | while read -r f; do ! built "$f" || copy "$f"; done
done
for f in "${data[@]}"; do
    files=$(cd "$build" && compgen -G "$f") || die "missing $build/$f (is the build complete?)"
    for g in $files; do copy "$g"; done
done
[ -f "$bundle/setup.exe" ] && [ -f "$bundle/tests/runner/runner.exe" ] ||
    die "setup.exe or the runner is missing from $build"

: >"$bundle/suites.txt"
for entry in "${suite_dirs[@]}"; do
    set -- $entry
    for exe in $(cd "$build" && LC_ALL=C ls "$1"/*.exe 2>/dev/null); do
        built "$exe" || continue
        copy "$exe" strip
        printf '%s %s\r\n' "${exe//\//\\}" "$2" >>"$bundle/suites.txt"
    done
done
[ -s "$bundle/suites.txt" ] || die "no test programs in $build/tests"

printf '%s\r\n' '@echo off' \
    'rem Runs the suites of suites.txt one at a time and writes results.xml beside' \
    'rem this file. Run it as administrator.' \
    '"%~dp0tests\runner\runner.exe"' \
    'exit /b %ERRORLEVEL%' >"$bundle/run-tests.cmd"
commit=$(git -C "$top" describe --always --dirty 2>/dev/null || echo unknown)
printf '%s\r\n' "Vimo setup test bundle, commit $commit, build $(basename "$build")." \
    'Run run-tests.cmd from a command prompt opened as administrator; it prints' \
    'one line per suite and writes results.xml (JUnit) beside it, with each' \
    "suite's output and report in results\\." >"$bundle/README.txt"

(cd "$out" && zip -q -r -X vimo-tests.zip vimo-tests)
echo "bundle: $(grep -c . "$bundle/suites.txt") suites in $bundle and $out/vimo-tests.zip" \
    "($(du -k "$out/vimo-tests.zip" | cut -f1) kB)"
