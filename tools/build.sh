#!/usr/bin/env bash
# tools/build.sh BUILD_DIR [-DNAME=VALUE ...] [--target NAME ...]
# Installs what the build needs, configures with the given settings and builds
# into BUILD_DIR (everything, or the targets named); the installer ends up at
# BUILD_DIR/setup.exe.
set -euo pipefail
usage() { echo "usage: tools/build.sh BUILD_DIR [-DNAME=VALUE ...] [--target NAME ...]" >&2; exit 2; }
[ $# -ge 1 ] || usage
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1; shift
settings=() targets=()
while [ $# -gt 0 ] && [ "$1" != --target ]; do
    case $1 in -D*) settings+=("$1") ;; *) usage ;; esac
    shift
done
[ $# -eq 0 ] || { shift; targets=(--target "$@"); [ $# -gt 0 ] || usage; }
prefix=$("$top/tools/deps.sh")
cmake -S "$top" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
    -DVIMO_DEPS_PREFIX="$prefix" "${settings[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
