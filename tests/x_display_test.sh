#!/usr/bin/env bash
# A suite's X server leaves the machine's displays alone: with a display of
# the machine's own running (as a desktop's would), an X server started and
# stopped in a suite's namespaces (ns_exec, x_display_start) leaves every X
# lock file and socket file of /tmp as it found them. And suites' X servers
# starting at once, each on the same display number in its own namespaces,
# all start (they compile their keymaps into files named after the display).
set -u
. "$(dirname "$0")/../tools/wine-env.sh"
if [ "${1:-}" = --in-suite ]; then
    # In the namespaces: one suite's display, up and down.
    x_display_start "$2" || exit 1
    kill "$XVFB_PID"
    wait "$XVFB_PID"
    exit 0
fi
ns_available || { echo "no namespaces here (unshare needs root): nothing to check"; exit 0; }
work=$(mktemp -d /tmp/vimo-xtest.XXXXXX)
xvfb=
trap '[ -z "$xvfb" ] || kill "$xvfb"; rm -rf "$work"' EXIT
x_display_start "$work" || exit 1
xvfb=$XVFB_PID
x_files() { ls -d /tmp/.X*-lock /tmp/.X11-unix/X* 2>/dev/null | sort; }
before=$(x_files)
mkdir "$work/ns"
(ns_exec bash "$0" --in-suite "$work/ns") || { echo "FAIL: no display in the namespaces"; exit 1; }
after=$(x_files)
fails=0
for f in $(comm -23 <(echo "$before") <(echo "$after")); do
    echo "FAIL: $f went with the suite's display"; fails=1
done
for f in $(comm -13 <(echo "$before") <(echo "$after")); do
    echo "FAIL: the suite's display left $f"; fails=1
done
[ "$fails" -eq 0 ] && echo "x_display: the machine's displays ($(echo $before)) kept"
pids=()
for i in 1 2 3 4 5 6 7 8; do
    mkdir "$work/ns$i"
    (ns_exec bash "$0" --in-suite "$work/ns$i" 2>"$work/ns$i/err") &
    pids+=($!)
done
started=0
for i in 1 2 3 4 5 6 7 8; do
    if wait "${pids[$((i - 1))]}"; then
        started=$((started + 1))
    else
        echo "FAIL: a display started beside others did not start:"; cat "$work/ns$i/err"; fails=1
    fi
done
echo "x_display: $started of 8 displays started at once started"
exit "$fails"
