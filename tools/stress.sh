#!/usr/bin/env bash
# The test command as a newcomer's machine meets it: clones the checkout's
# commit into a fresh directory and runs tools/test.sh there three times in
# a row, once as it is, once beside two busy processes of its own, once with
# DISPLAY naming a live X server and ZERR=DEBUG in the environment (what a
# developer's desktop shell carries). Prints each run's result, its ctest
# wall time and its ten slowest suites; exits 0 when all three passed.
# Usage: tools/stress.sh [OUT_DIR]   (the clone and the runs' output; a
# fresh temporary directory by default)
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$(mktemp -d /tmp/vimo-stress.XXXXXX)}
mkdir -p "$out"
out=$(realpath "$out")
clone=$out/clone
hogs=() xvfb=
stop_all() {
    [ ${#hogs[@]} -eq 0 ] || kill "${hogs[@]}" 2>/dev/null
    [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null
    hogs=() xvfb=
}
trap stop_all EXIT

rm -rf "$clone"
git clone -q --no-hardlinks "$top" "$clone" || exit 1
git -C "$clone" checkout -q "$(git -C "$top" rev-parse HEAD)" || exit 1
echo "stress: $(git -C "$clone" log -1 --format='%h %s' | cut -c1-80) in $clone"

# A live display: an X server of this script's, as a desktop session would
# have, named in DISPLAY for the whole run.
. "$top/tools/wine-env.sh"

fails=0
summary=()
for run in plain hogs desktop; do
    env=()
    case $run in
    hogs)
        for _ in 1 2; do
            sh -c 'while :; do :; done' &
            hogs+=($!)
        done ;;
    desktop)
        x_display_start "$out" || exit 1
        xvfb=$XVFB_PID
        env=(DISPLAY="$XVFB_DISPLAY" ZERR=DEBUG) ;;
    esac
    echo "stress: run $run ${env[*]:-}"
    start=$SECONDS
    env "${env[@]}" "$clone/tools/test.sh" >"$out/$run.log" 2>&1
    rc=$?
    stop_all
    wall=$(sed -n 's/^Total Test time (real) = *\([0-9.]*\) sec$/\1/p' "$out/$run.log")
    line="$run: $([ "$rc" -eq 0 ] && echo passed || echo "FAILED (exit $rc)"), ctest ${wall:-?} s, all $((SECONDS - start)) s"
    summary+=("$line")
    echo "stress: $line"
    grep '^test: ' "$out/$run.log" | sed 's/^/stress:   /'
    [ "$rc" -eq 0 ] || { fails=$((fails + 1)); grep -A3 'tests FAILED' "$out/$run.log"; }
done
echo "stress: ---- $(nproc) cores, output in $out"
printf 'stress: %s\n' "${summary[@]}"
[ "$fails" -eq 0 ]
