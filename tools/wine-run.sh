#!/usr/bin/env bash
# Test emulator: runs one Windows program in a Wine prefix of its own, copied
# from the cached template, and stops the prefix's wineserver afterwards.
# With VIMO_KEEP_PREFIX set, runs in $WINEPREFIX as given and keeps it.
set -u
. "$(dirname "$0")/wine-env.sh"
wine_test_env
own=
if [ -z "${VIMO_KEEP_PREFIX:-}" ]; then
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
