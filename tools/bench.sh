#!/usr/bin/env bash
# tools/bench.sh [--sizes] [SIZES]: setup.exe beside NSIS and MSI installers of the same
# payload, under the same Wine on this machine. SIZES are megabytes of a
# generated tree shaped like a desktop application that comes on top of the
# product's programs (default: 16 64 256). Builds setup.exe with each payload
# into build-bench/ ($BENCH_BUILD), the same payload as NSIS installers (stored
# and zlib) and as an MSI (wixl), runs each silently $BENCH_RUNS times (5) in a
# fresh Wine prefix, checks every install byte for byte and prints one table,
# also written to build-bench/bench/bench.md, followed by the download sizes
# (beside a third NSIS installer, LZMA, built for its size only). The report
# requests of setup.exe go to the loopback stand-in servers. With --sizes it
# builds the installers and prints the download sizes alone, without running
# anything (build-bench/bench/sizes.md).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/lib.sh"
sizes_only=
[ "${1:-}" = --sizes ] && { sizes_only=yes; shift; }
sizes=${*:-16 64 256}
build=${BENCH_BUILD:-$top/build-bench}
work=$build/bench
api_port=${BENCH_API_PORT:-$VIMO_DEMO_API_PORT}
report_port=${BENCH_REPORT_PORT:-$VIMO_DEMO_REPORT_PORT}
. "$top/tools/wine-env.sh"

"$top/tools/deps.sh" bench >/dev/null

settings=(-DVIMO_TESTS=OFF -DVIMO_BUILD_TAG=bench
    -DVIMO_API_HOST=127.0.0.1:$api_port -DVIMO_REPORT_HOST=127.0.0.1:$report_port
    -DVIMO_SITE_HOST=127.0.0.1)
log "building the product into $build"
"$top/tools/build.sh" "$build" "${settings[@]}" -DVIMO_PAYLOAD_DIR= >/dev/null
mkdir -p "$work"
rm -rf "$work/product"
cp -a "$build/payload/stage" "$work/product"

# The empty program whose run is the cost of starting Wine.
printf 'int main(void) { return 0; }\n' > "$work/noop.c"
x86_64-w64-mingw32-gcc -O2 -s -o "$work/noop.exe" "$work/noop.c"

for s in $sizes; do
    p=$work/payload-$s
    if [ ! -f "$p.done" ]; then
        log "payload of $s MB"
        rm -rf "$p"; cp -a "$work/product" "$p"
        python3 "$top/tools/bench.py" gen "$p" "$s" >/dev/null
        touch "$p.done"
    fi
    # the generated tree is kept between runs; the product's programs are this build's
    cp -a "$work/product/." "$p/"
    log "setup.exe with the $s MB payload"
    "$top/tools/build.sh" "$build" "${settings[@]}" -DVIMO_PAYLOAD_DIR="$p" >/dev/null
    cp "$build/setup.exe" "$work/setup-$s.exe"
    log "NSIS and MSI installers of the $s MB payload"
    for c in stored zlib lzma; do
        python3 "$top/tools/bench.py" nsis "$p" "$work/nsis-$c-$s.nsi" \
            "$([ $c = stored ] && echo off || echo $c)"
        makensis -V1 "$work/nsis-$c-$s.nsi" >&2
    done
    python3 "$top/tools/bench.py" wxs "$p" "$work/vimo-$s.wxs"
    (cd "$work" && wixl -a x64 -o "vimo-$s.msi" "vimo-$s.wxs")
    cp "$work/noop.exe" "$work/noop-$s.exe"
done
# Back to the product's own payload, so that the build tree is as built.
"$top/tools/build.sh" "$build" "${settings[@]}" -DVIMO_PAYLOAD_DIR= >/dev/null
[ -z "$sizes_only" ] || exec python3 "$top/tools/bench.py" sizes "$work" $sizes

wine_template
# The runs get namespaces of their own (ns_exec in wine-env.sh): the
# product's programs listen on fixed loopback ports, which other Wine
# prefixes on this machine (other builds' tests) may hold, and a quit request
# must reach ours.
export BENCH_TOP=$top BENCH_WORK=$work BENCH_SIZES=$sizes BENCH_API_PORT=$api_port \
    BENCH_REPORT_PORT=$report_port
ns_exec bash -c '
    set -euo pipefail
    . "$BENCH_TOP/tools/lib.sh"
    tool=bench
    standin_start /dev/null "$BENCH_WORK/standin.err" --api-port "$BENCH_API_PORT" \
        --report-port "$BENCH_REPORT_PORT"
    trap "kill $STANDIN_PID 2>/dev/null || true" EXIT
    python3 "$BENCH_TOP/tools/bench.py" run "$BENCH_WORK" $BENCH_SIZES' ||
    { log "no namespaces of its own here (unshare needs root)"; exit 1; }
