#!/usr/bin/env bash
# Test emulator: runs one Windows program in a Wine prefix of its own, copied
# from the cached template, inside namespaces of its own (suite_isolate in
# wine-env.sh: its own loopback ports, and nothing of it outlives it), and
# stops the prefix's wineserver afterwards.
# With VIMO_KEEP_PREFIX set, runs in $WINEPREFIX as given and keeps it, in
# the caller's namespaces (the prefix's server may already run there).
set -u
. "$(dirname "$0")/wine-env.sh"
wine_test_env
own=
if [ -z "${VIMO_KEEP_PREFIX:-}" ]; then
    suite_isolate "$0" "$@"
    own=$(mktemp -d /tmp/vimo-wine.XXXXXX)
    export WINEPREFIX=$own/pfx
    wine_prefix_new "$WINEPREFIX" || exit 125
fi
"$WINE" "$@"
rc=$?
if [ -n "$own" ]; then
    wine_prefix_stop "$WINEPREFIX"
    rm -rf "$own"
fi
exit $rc
