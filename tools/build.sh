#!/usr/bin/env bash
# tools/build.sh BUILD_DIR [-DNAME=VALUE ...]
# Installs what the build needs, configures with the given settings and builds
# into BUILD_DIR; the installer ends up at BUILD_DIR/setup.exe.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: tools/build.sh BUILD_DIR [-DNAME=VALUE ...]" >&2; exit 1; }
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1; shift
prefix=$("$top/tools/deps.sh")
cmake -S "$top" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
    -DVIMO_DEPS_PREFIX="$prefix" "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
