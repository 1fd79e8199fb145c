#!/usr/bin/env bash
# tools/deps.sh [GROUP...]
# Installs the build machine's packages and cross-builds the libraries the
# installer links against (OpenSSL libcrypto, yajl, TRE, GoogleTest) from
# Debian source packages into a cache outside the checkout. A second run finds
# the cache and does nothing. Prints nothing on stdout but the cache prefix.
# Every package the tools use is listed here, by group: the build's always,
# "test" for what the test command runs beside the build (tools/test.sh asks
# for it), "bench" for the benchmark's peers (tools/bench.sh asks for it).
set -euo pipefail

DEPS_DIR=${VIMO_DEPS_DIR:-/var/cache/vimo-deps}
# Each configuration of the libraries gets a prefix of its own: raise the
# number when a build below changes, so that every machine builds the new set
# once while builds that still link against an older prefix keep it.
#   1 (mingw64): first set
#   2: libcrypto built for XP x64 / Server 2003 (_WIN32_WINNT 0x0502), so
#      that its locks and fibers import nothing newer than that system
#   3: libcrypto with only what the installer uses (RC4, MD5 and the key
#      derivation over them, plus what the library itself cannot do
#      without), each function in a section of its own so that the link
#      drops what nothing calls
PREFIX_VERSION=3
PREFIX=$DEPS_DIR/mingw64-v$PREFIX_VERSION
# The oldest Windows the installer must start on, as _WIN32_WINNT.
WINNT_OLDEST=0x0502
HOST=x86_64-w64-mingw32
JOBS=$(nproc)

log() { echo "deps: $*" >&2; }

need_pkgs=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    mingw-w64-tools libz-mingw-w64-dev wine64 fonts-wine xvfb xauth dpkg-dev cmake ninja-build
    make perl tar openssl file python3 osslsigncode zip unzip iproute2 util-linux)
# test: clang with libFuzzer and the sanitizers' runtimes (tools/fuzz.sh,
# tools/check_locks.sh), llvm-symbolizer for readable sanitizer reports, git
# for the release test's clones.
test_pkgs=(clang libclang-rt-dev llvm git)
# bench: the peers the benchmark builds (tools/bench.sh).
bench_pkgs=(nsis wixl)
for group in "$@"; do
    case $group in
    test) need_pkgs+=("${test_pkgs[@]}") ;;
    bench) need_pkgs+=("${bench_pkgs[@]}") ;;
    *) echo "deps: no package group $group (test, bench)" >&2; exit 1 ;;
    esac
done

install_pkgs() {
    local missing=()
    for p in "${need_pkgs[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing ${missing[*]}"
    apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >&2
}

# apt-get source needs deb-src entries for the suites the machine already uses.
add_deb_src() {
    local f=/etc/apt/sources.list.d/debian.sources
    if [ -f "$f" ]; then
        grep -q '^Types:.*deb-src' "$f" && return 0
        log "adding deb-src to $f"
        sed -i 's/^Types: deb$/Types: deb deb-src/' "$f"
    else
        grep -q '^deb-src' /etc/apt/sources.list 2>/dev/null && return 0
        log "adding deb-src to /etc/apt/sources.list"
        grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/vimo-src.list
    fi
    apt-get update -q >&2
}

# fetch_src PKG: unpacks Debian's source of PKG into $DEPS_DIR/src and echoes its directory.
fetch_src() {
    local pkg=$1 dir
    mkdir -p "$DEPS_DIR/src"
    dir=$(find "$DEPS_DIR/src" -maxdepth 1 -type d -name "$pkg-[0-9]*" | head -1)
    if [ -z "$dir" ]; then
        # the newest source may be missing from a mirror (security pockets
        # often are); fall back to the machine's suites one by one
        local suites; suites=$(suites_in_use)
        (cd "$DEPS_DIR/src" && { apt-get source -q "$pkg" >&2 \
            || for s in $suites; do apt-get source -q "$pkg/$s" >&2 && break; done; })
        dir=$(find "$DEPS_DIR/src" -maxdepth 1 -type d -name "$pkg-[0-9]*" | head -1)
    fi
    [ -n "$dir" ] || { log "cannot fetch the source of $pkg"; return 1; }
    echo "$dir"
}

suites_in_use() {
    { sed -n 's/^Suites: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n'
      awk '$1 == "deb" { print $3 }' /etc/apt/sources.list 2>/dev/null; } | grep -v security | sort -u
}

# The installer enciphers its report files with RC4 under a key derived by
# EVP_BytesToKey over MD5; every other algorithm, protocol and facility is
# left out, so that the providers' algorithm tables name only what is built.
OPENSSL_SLIM=(no-async no-autoload-config no-aria no-bf no-blake2 no-camellia no-cast
    no-chacha no-cmac no-cmp no-cms no-comp no-ct no-des no-dgram no-dh no-dsa no-ec
    no-err no-filenames no-idea no-md4 no-multiblock no-nextprotoneg no-ocb no-ocsp
    no-poly1305 no-psk no-rc2 no-rfc3779 no-rmd160 no-scrypt no-seed no-siphash no-siv
    no-sm3 no-sm4 no-sock no-srp no-srtp no-ssl-trace no-ts
    no-ui-console no-whirlpool)

build_openssl() {
    [ -f "$PREFIX/.openssl-done" ] && return 0
    local src; src=$(fetch_src openssl)
    # Built in a copy of the source, so that a build for another prefix from
    # the shared source tree cannot get in the way.
    local b=$DEPS_DIR/build/openssl-v$PREFIX_VERSION
    log "building OpenSSL from $src in $b"
    rm -rf "$b"; mkdir -p "$DEPS_DIR/build"; cp -a "$src" "$b"
    # With _WIN32_WINNT below Vista, libcrypto takes its critical-section
    # locks and plain fibers instead of SRW locks and ConvertThreadToFiberEx.
    (cd "$b" && { make distclean >/dev/null 2>&1 || true; } \
     && ./Configure mingw64 --cross-compile-prefix=$HOST- --prefix="$PREFIX" --libdir=lib \
        no-shared no-tests no-asm no-engine no-module -D_WIN32_WINNT=$WINNT_OLDEST \
        "${OPENSSL_SLIM[@]}" -Os -ffunction-sections -fdata-sections >&2 \
     && make -j"$JOBS" build_libs >&2 && make install_dev >&2)
    rm -rf "$b"
    touch "$PREFIX/.openssl-done"
}

build_yajl() {
    [ -f "$PREFIX/.yajl-done" ] && return 0
    local src; src=$(fetch_src yajl)
    log "building yajl from $src"
    # yajl's own CMake files take WIN32 for MSVC; the library is a handful of
    # C files, so compile them directly.
    local b=$DEPS_DIR/build/yajl
    rm -rf "$b"; mkdir -p "$b/yajl" "$PREFIX/include/yajl" "$PREFIX/lib"
    cp "$src"/src/api/*.h "$b/yajl/"
    sed -e 's/${YAJL_MAJOR}/2/; s/${YAJL_MINOR}/1/; s/${YAJL_MICRO}/0/' \
        "$src/src/api/yajl_version.h.cmake" > "$b/yajl/yajl_version.h"
    local objs=()
    for c in "$src"/src/*.c; do
        $HOST-gcc-posix -O2 -DNDEBUG -DYAJL_BUILD -I"$b" -c "$c" -o "$b/$(basename "$c" .c).o" >&2
        objs+=("$b/$(basename "$c" .c).o")
    done
    rm -f "$PREFIX/lib/libyajl_s.a"
    $HOST-ar rcs "$PREFIX/lib/libyajl_s.a" "${objs[@]}"
    cp "$b"/yajl/*.h "$PREFIX/include/yajl/"
    touch "$PREFIX/.yajl-done"
}

build_tre() {
    [ -f "$PREFIX/.tre-done" ] && return 0
    local src; src=$(fetch_src tre)
    log "building TRE from $src"
    rm -rf "$DEPS_DIR/build/tre"; mkdir -p "$DEPS_DIR/build/tre"
    (cd "$DEPS_DIR/build/tre" && "$src/configure" --host=$HOST --prefix="$PREFIX" \
        --enable-static --disable-shared --disable-agrep --disable-nls \
        --disable-approx >&2 && make -j"$JOBS" -C lib >&2 && make -C lib install >&2 \
        && make install-data-am >&2 || true)
    mkdir -p "$PREFIX/include/tre"
    cp "$src"/include/tre/*.h "$PREFIX/include/tre/" 2>/dev/null || true
    cp "$DEPS_DIR"/build/tre/include/tre/*.h "$PREFIX/include/tre/" 2>/dev/null || true
    [ -f "$PREFIX/lib/libtre.a" ]
    touch "$PREFIX/.tre-done"
}

build_gtest() {
    [ -f "$PREFIX/.gtest-done" ] && return 0
    local src; src=$(fetch_src googletest)
    log "building GoogleTest from $src"
    rm -rf "$DEPS_DIR/build/gtest"
    cmake -S "$src" -B "$DEPS_DIR/build/gtest" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$PREFIX" -Dgtest_disable_pthreads=OFF >&2
    cmake --build "$DEPS_DIR/build/gtest" >&2
    cmake --install "$DEPS_DIR/build/gtest" >&2
    touch "$PREFIX/.gtest-done"
}

TOOLCHAIN=$(cd "$(dirname "$0")/.." && pwd)/cmake/mingw-w64.cmake
install_pkgs
mkdir -p "$PREFIX"
if [ ! -f "$PREFIX/.openssl-done" ] || [ ! -f "$PREFIX/.yajl-done" ] \
   || [ ! -f "$PREFIX/.tre-done" ] || [ ! -f "$PREFIX/.gtest-done" ]; then
    add_deb_src
fi
build_openssl
build_yajl
build_tre
build_gtest
echo "$PREFIX"
