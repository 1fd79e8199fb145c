#!/usr/bin/env bash
# tools/fuzz.sh [SECONDS [TARGET...]]
# Builds the parsers' fuzz targets for the Linux host (clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer; installs what is missing)
# and runs each for SECONDS (default 60) over its seed corpus in
# tests/fuzz/seeds/TARGET. Inputs it finds new are kept in the build dir, not
# in the repository; a crash stops the run with the input saved beside them.
# VIMO_FUZZ_BUILD sets the build dir (default build-fuzz).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
build=${VIMO_FUZZ_BUILD:-$top/build-fuzz}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(tar attrib set zerr cmdline options vfs ipc_frame)

need=()
command -v clang++ >/dev/null || need+=(clang)
clang_ver=$(clang++ --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)
clang_ver=${clang_ver:-14}
[ -n "$(ls /usr/lib/llvm-"$clang_ver"/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null)" ] ||
    need+=(libclang-rt-"$clang_ver"-dev libfuzzer-"$clang_ver"-dev)
if [ ${#need[@]} -gt 0 ]; then
    # Serialised with any other apt run on the machine by apt's own lock.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null ||
        { apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null; }
fi

# The runtime's parsers and what they log through, built for the host.
sources=(zerrno utf8 fmt zerr str tar_header set attrib http cmdline)
flags=(-std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -I"$top" -Wno-unused-parameter)
mkdir -p "$build/obj" "$build/gen"
# The build settings the option parser's defaults name.
[ -f "$build/gen/build_config.h" ] || sed 's/@[A-Z_0-9]*@/fuzz/g' "$top/util/build_config.h.in" \
    > "$build/gen/build_config.h"
flags+=(-I"$build/gen")
# host_obj SOURCE: the object of SOURCE (relative to the top), compiled
# again when it or any header of the tree is newer.
host_obj() {
    local o=$build/obj/$(echo "${1%.cpp}" | tr / _).o
    if [ ! -f "$o" ] || [ "$top/$1" -nt "$o" ] ||
        [ -n "$(find "$top/util" "$top/pkg" "$top/svc" -name '*.h' -newer "$o" | head -1)" ]; then
        clang++ "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" -c "$top/$1" -o "$o"
    fi
    echo "$o"
}
objs=()
for s in "${sources[@]}"; do
    objs+=("$(host_obj "util/$s.cpp")")
done

status=0
for t in "${targets[@]}"; do
    exe=$build/${t}_fuzz
    # What only one target links: the installer's option table, the
    # in-memory file system (whose once-flag the target supplies), the IPC
    # reply reader.
    extra=()
    [ "$t" = options ] && extra=("$(host_obj pkg/install/options.cpp)")
    [ "$t" = vfs ] && extra=("$(host_obj util/vfs.cpp)")
    [ "$t" = ipc_frame ] && extra=("$(host_obj svc/ipc/ipc_frame.cpp)")
    clang++ "${flags[@]}" "$top/tests/fuzz/${t}_fuzz.cpp" "${objs[@]}" "${extra[@]}" -o "$exe"
    corpus=$build/corpus/$t
    mkdir -p "$corpus" "$build/crashes/$t"
    echo "fuzz $t: ${seconds}s"
    if ! (cd "$build/crashes/$t" && env -u ZERR ASAN_OPTIONS=detect_leaks=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
            -print_final_stats=0 "$corpus" "$top/tests/fuzz/seeds/$t" >"$build/$t.log" 2>&1); then
        echo "fuzz $t: FAILED (input and log in $build/crashes/$t, $build/$t.log)"
        tail -40 "$build/$t.log"
        status=1
    else
        # Coverage (edges), features and corpus from the last status line.
        last=$(grep -a -E '^#[0-9]+.*cov: ' "$build/$t.log" | tail -1 |
            sed -E 's/^#[0-9]+[[:space:]]+[A-Z]+[[:space:]]+(cov: [0-9]+ ft: [0-9]+ corp: [^ ]+).*/\1/')
        echo "fuzz $t: $(grep -a -o 'Done [0-9]* runs in [0-9]* second' "$build/$t.log" | tail -1)s, ${last:-no status}, no finding"
    fi
done
exit $status
