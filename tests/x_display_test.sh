#!/usr/bin/env bash
# A suite's X server leaves the machine's displays alone: with a display of
# the machine's own running (as a desktop's would), an X server started and
# stopped in a suite's namespaces (ns_exec, x_display_start) leaves every X
# lock file and socket file of /tmp as it found them.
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
for f in $before; do
    case " $(echo $after) " in
    *" $f "*) ;;
    *) echo "FAIL: $f went with the suite's display"; fails=1 ;;
    esac
done
for f in $after; do
    case " $(echo $before) " in
    *" $f "*) ;;
    *) echo "FAIL: the suite's display left $f"; fails=1 ;;
    esac
done
[ "$fails" -eq 0 ] && echo "x_display: the machine's displays ($(echo $before)) kept"
exit "$fails"
