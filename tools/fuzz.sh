#!/usr/bin/env bash
# tools/fuzz.sh [--runs N | --seconds S | --build-only] [TARGET...]
# Builds the parsers' fuzz targets for the Linux host (clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer; tools/deps.sh installs
# them) and runs each from its seed corpus in tests/fuzz/seeds/TARGET with a
# fixed seed.
#   --runs N     (the default, N = 100000; the fuzz test) exactly N inputs per
#                target, from the seeds alone: the inputs it makes go into a
#                working corpus emptied first, so that every run on every
#                machine tries the same inputs.
#   --seconds S  S seconds per target, for a longer search: what it finds is
#                kept in the build dir's corpus between runs (never in the
#                repository).
#   --build-only builds the targets and runs none (tools/test.sh, before the
#                suites: building is not the test's work).
# A crash stops the run with the input saved in the build dir. VIMO_FUZZ_BUILD
# sets the build dir (default build-fuzz).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=runs count=100000
case "${1:-}" in
--runs) mode=runs count=$2; shift 2 ;;
--seconds) mode=seconds count=$2; shift 2 ;;
--build-only) mode=build; shift ;;
esac
build=${VIMO_FUZZ_BUILD:-$top/build-fuzz}
mkdir -p "$build"
build=$(cd "$build" && pwd)
# Compiled from the top with relative names: the sanitizers' records carry
# the names, and names of another length would move the data, and with it
# some of the paths taken, from one checkout to another.
cd "$top"
targets=("$@")
# Longest first (vfs takes as long as three others), so that the run does
# not end with one target alone on one core.
[ ${#targets[@]} -gt 0 ] || targets=(vfs cmdline set tar attrib ipc_frame zerr options)
# The same seed everywhere, and the same addresses (without address space
# randomisation: some paths depend on where things are, through hashes and
# the formatter's pointers), so that a run tries the same inputs anywhere.
SEED=1
fixed_addresses=(setarch "$(uname -m)" -R)
"${fixed_addresses[@]}" true 2>/dev/null || {
    echo "fuzz: setarch -R refused here: addresses vary, and so may the inputs tried" >&2
    fixed_addresses=()
}

command -v clang++ >/dev/null ||
    { echo "fuzz: clang++ is missing (Debian package clang: tools/deps.sh test installs it)" >&2; exit 1; }
clang_dir=$(clang++ -print-resource-dir)
[ -f "$clang_dir/lib/linux/libclang_rt.fuzzer-x86_64.a" ] ||
    { echo "fuzz: libFuzzer is missing from $clang_dir (Debian package libclang-rt-dev:" \
        "tools/deps.sh test installs it)" >&2; exit 1; }

# The runtime's parsers and what they log through, built for the host.
sources=(zerrno utf8 fmt zerr str tar_header set attrib http cmdline)
flags=(-std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -I. -Wno-unused-parameter -ffile-prefix-map="$top"=.
    -ffile-prefix-map="$build"=build)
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
        clang++ "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" -c "$1" -o "$o"
    fi
    echo "$o"
}
objs=()
for s in "${sources[@]}"; do
    objs+=("$(host_obj "util/$s.cpp")")
done

ln -sfn "$top/tests/fuzz/seeds" "$build/seeds"
for t in "${targets[@]}"; do
    exe=$build/${t}_fuzz
    # What only one target links: the installer's option table, the
    # in-memory file system (whose once-flag the target supplies), the IPC
    # reply reader.
    extra=()
    [ "$t" = options ] && extra=("$(host_obj pkg/install/options.cpp)")
    [ "$t" = vfs ] && extra=("$(host_obj util/vfs.cpp)")
    [ "$t" = ipc_frame ] && extra=("$(host_obj svc/ipc/ipc_frame.cpp)")
    stale=$([ -f "$exe" ] && find "tests/fuzz/${t}_fuzz.cpp" "${objs[@]}" "${extra[@]}" \
        -newer "$exe" 2>/dev/null | head -1 || echo new)
    [ -z "$stale" ] || clang++ "${flags[@]}" "tests/fuzz/${t}_fuzz.cpp" "${objs[@]}" "${extra[@]}" -o "$exe"
done
[ $mode != build ] || exit 0

# fuzz_one TARGET: runs the target; 0 when it found nothing.
fuzz_one() {
    local t=$1 corpus limit
    if [ $mode = runs ]; then
        corpus=runs/$t
        rm -rf "${build:?}/$corpus"
        limit=(-runs="$count")
    else
        corpus=corpus/$t
        limit=(-max_total_time="$count")
    fi
    mkdir -p "$build/$corpus" "$build/crashes/$t"
    echo "fuzz $t: ${count} ${mode}, seed $SEED"
    # Run from the build dir with short relative names and a fixed
    # environment: their sizes move the stack, and with it the addresses.
    if ! (cd "$build" && env -i PATH=/usr/bin:/bin ASAN_OPTIONS=detect_leaks=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "${fixed_addresses[@]}" "./${t}_fuzz" "${limit[@]}" -seed=$SEED -reload=0 \
            -timeout=60 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=0 \
            -artifact_prefix="crashes/$t/" "$corpus" "seeds/$t" >"$build/$t.log" 2>&1); then
        echo "fuzz $t: FAILED (input and log in $build/crashes/$t, $build/$t.log)
$(tail -40 "$build/$t.log")"
        return 1
    fi
    # Coverage (edges), features and corpus from the last status line.
    local last
    last=$(grep -a -E '^#[0-9]+.*cov: ' "$build/$t.log" | tail -1 |
        sed -E 's/^#[0-9]+[[:space:]]+[A-Z]+[[:space:]]+(cov: [0-9]+ ft: [0-9]+ corp: [^ ]+).*/\1/')
    echo "fuzz $t: $(grep -a -o 'Done [0-9]* runs in [0-9]* second' "$build/$t.log" | tail -1)s, ${last:-no status}, no finding"
}

# The targets run side by side, as many at a time as there are cores: each
# is one process on one core, with a corpus of its own, so that the inputs
# each tries do not depend on the others.
status=0 running=0 cores=$(nproc)
# reap: waits for the next target to end.
reap() {
    wait -n || status=1
    running=$((running - 1))
}
for t in "${targets[@]}"; do
    [ $running -lt "$cores" ] || reap
    fuzz_one "$t" &
    running=$((running + 1))
done
while [ $running -gt 0 ]; do reap; done
exit $status
