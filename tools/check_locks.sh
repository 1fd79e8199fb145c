#!/usr/bin/env bash
# tools/check_locks.sh: clang's thread-safety analysis over the sources whose
# shared state carries lock annotations, compiled for the Windows target
# against the mingw-w64 headers (syntax only, nothing is built). Any finding
# (a guarded variable used without its lock) fails. Needs clang, which
# tools/deps.sh installs with the test packages.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sources=(util/io/vsock.cpp util/io/vsock_pipe.cpp util/io/vsock_sock.cpp)

command -v clang++ >/dev/null ||
    { echo "locks: clang++ is missing (Debian package clang: tools/deps.sh test installs it)" >&2; exit 1; }
for s in "${sources[@]}"; do
    clang++ --target=x86_64-w64-mingw32 -std=c++17 -fsyntax-only -Wthread-safety \
        -Werror=thread-safety -I"$top" "$top/$s"
    echo "$s: no unguarded use"
done
