#!/usr/bin/env bash
# A suite's X server leaves the machine's displays alone: with a display of
# the machine's own running (as a desktop's would), an X server started and
# stopped in a suite's namespaces (ns_exec, x_display_start) leaves every X
# lock file and socket file of /tmp as it found them. And suites' X servers
# starting at once, each on the same display number in its own namespaces,
# all start: they compile their keymaps into files named after the display,
# each in a keymap directory of its suite's own.
set -u
. "$(dirname "$0")/../tools/wine-env.sh"
if [ "${1:-}" = --in-suite ]; then
    # In the namespaces: one suite's display, up and down.
    x_display_start "$2" || exit 1
    # The keymap directory is the suite's own: a file left in it is not the
    # machine's (checked outside).
    [ ! -d /var/lib/xkb ] || touch /var/lib/xkb/vimo-x-display-test
    kill "$XVFB_PID"
    wait "$XVFB_PID"
    exit 0
fi
ns_available || { echo "no namespaces here (unshare needs root): nothing to check"; exit 0; }
work=$(mktemp -d /tmp/vimo-xtest.XXXXXX)
xvfb=
marker=/var/lib/xkb/vimo-x-display-test
rm -f "$marker"
trap '[ -z "$xvfb" ] || kill "$xvfb"; rm -rf "$work" "$marker"' EXIT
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
if [ -e "$marker" ]; then
    echo "FAIL: the suite's X server compiles its keymap in the machine's /var/lib/xkb"; fails=1
fi
# The race itself, which a single run catches only now and then.
pids=()
for i in 1 2 3 4 5 6 7 8; do
    mkdir "$work/ns$i"
    (ns_exec bash "$0" --in-suite "$work/ns$i" 2>"$work/ns$i/err") &
    pids+=($!)
done
for i in 1 2 3 4 5 6 7 8; do
    wait "${pids[$((i - 1))]}" ||
        { echo "FAIL: a display started beside others did not start:"; cat "$work/ns$i/err"; fails=1; }
done
exit "$fails"
