#!/usr/bin/env bash
# tools/check_locks.sh: clang's thread-safety analysis over the sources whose
# shared state carries lock annotations, compiled for the Windows target
# against the mingw-w64 headers (syntax only, nothing is built). Any finding
# (a guarded variable used without its lock) fails. Installs clang when it
# is missing, as tools/fuzz.sh does.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sources=(util/vsock.cpp)

if ! command -v clang++ >/dev/null; then
    # Serialised with any other apt run on the machine by apt's own lock.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q clang >/dev/null ||
        { apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q clang >/dev/null; }
fi
for s in "${sources[@]}"; do
    clang++ --target=x86_64-w64-mingw32 -std=c++17 -fsyntax-only -Wthread-safety \
        -Werror=thread-safety -I"$top" "$top/$s"
    echo "$s: no unguarded use"
done
