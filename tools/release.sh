#!/usr/bin/env bash
# tools/release.sh OUT_DIR [-DNAME=VALUE ...]
# Builds the release setup.exe from the checkout's commit in a clean build
# tree ($VIMO_RELEASE_BUILD, default build-release/) with the build settings
# given, and writes into OUT_DIR:
#   setup.exe       the installer, signed when a certificate is given (below)
#   setup.debug     its debug information (the executable's GNU debug link)
#   vimo_cert.pem   the publisher certificate the payload carries
#   build-record.txt  the commit, the tools' and dependencies' versions, the
#                   build settings that are not secrets, the unsigned hash
#   SHA256SUMS      of the files above
# The build is reproducible: the time in the build description and in the
# programs' headers is the commit's (SOURCE_DATE_EPOCH, unless already set),
# no build path reaches the programs, archives are made in a fixed order with
# fixed owners, modes and times, and no compiler cache takes part.
#
# Signing (Authenticode, tools/sign.sh): VIMO_SIGN_PKCS12 names a PKCS#12 file
# with the code-signing certificate and its key, VIMO_SIGN_PASSWORD_FILE a
# file holding its password; VIMO_SIGN_TIMESTAMP_URL, when set, is an
# RFC 3161 time-stamp server. Without them the release is unsigned. Unless
# -DVIMO_PUBLISHER_CERT=FILE is given, the payload carries the signing
# certificate as the publisher certificate (a build without either makes a
# throw-away one, which another build cannot reproduce).
# Neither the password nor the secret build settings (VIMO_IPC_KEY,
# VIMO_PERR_PASSPHRASE) are printed or written anywhere.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: tools/release.sh OUT_DIR [-DNAME=VALUE ...]" >&2; exit 1; }
top=$(cd "$(dirname "$0")/.." && pwd)
out=$1; shift
build=${VIMO_RELEASE_BUILD:-$top/build-release}
secret_settings='VIMO_IPC_KEY VIMO_PERR_PASSPHRASE'

say() { echo "release: $*" >&2; }
die() { say "$*"; exit 1; }

p12=${VIMO_SIGN_PKCS12:-} pwfile=${VIMO_SIGN_PASSWORD_FILE:-} tsurl=${VIMO_SIGN_TIMESTAMP_URL:-}
if [ -n "$p12" ] || [ -n "$pwfile" ]; then
    [ -n "$p12" ] && [ -n "$pwfile" ] ||
        die "signing needs both VIMO_SIGN_PKCS12 and VIMO_SIGN_PASSWORD_FILE"
    [ -r "$p12" ] || die "cannot read VIMO_SIGN_PKCS12 ($p12)"
    [ -r "$pwfile" ] || die "cannot read VIMO_SIGN_PASSWORD_FILE ($pwfile)"
fi

commit=$(git -C "$top" rev-parse HEAD)
changed=$(git -C "$top" status --porcelain --untracked-files=no)
[ -z "$changed" ] || say "the checkout has changes that are not committed: the release is not that of $commit"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct HEAD)}
export TZ=UTC LC_ALL=C
umask 022

scratch=$(mktemp -d /tmp/vimo-release.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The publisher certificate: as given, else the signing certificate.
given_cert=
for a in "$@"; do
    case "$a" in -DVIMO_PUBLISHER_CERT=*|-DVIMO_PUBLISHER_CERT:*=*) given_cert=${a#*=} ;; esac
done
cert_args=()
if [ -z "$given_cert" ] && [ -n "$p12" ]; then
    openssl pkcs12 -in "$p12" -passin file:"$pwfile" -nokeys -clcerts 2>/dev/null |
        openssl x509 -out "$scratch/signer.pem" 2>/dev/null ||
        die "cannot read the certificate of VIMO_SIGN_PKCS12 (wrong password?)"
    cert_args=(-DVIMO_PUBLISHER_CERT="$scratch/signer.pem")
fi

say "building $commit (source date $(date -u -d @"$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S') UTC) in $build"
rm -rf "$build"
env -u CMAKE_C_COMPILER_LAUNCHER -u CMAKE_CXX_COMPILER_LAUNCHER CCACHE_DISABLE=1 \
    "$top/tools/build.sh" "$build" -DVIMO_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "${cert_args[@]}" "$@" >"$scratch/build.log" 2>&1 || { tail -40 "$scratch/build.log" >&2; die "the build failed"; }

mkdir -p "$out"
rm -f "$out/setup.exe" "$out/setup.debug" "$out/vimo_cert.pem" "$out/build-record.txt" "$out/SHA256SUMS"
cp "$build/setup.debug" "$out/setup.debug"
cp "$build/payload/vimo_cert.pem" "$out/vimo_cert.pem"
unsigned_sum=$(sha256sum <"$build/setup.exe" | cut -d' ' -f1)

signed_by=
if [ -n "$p12" ]; then
    site=$(sed -n 's/^VIMO_SITE_HOST:[A-Z]*=//p' "$build/CMakeCache.txt")
    signed_by=$(VIMO_SIGN_URL="https://$site/" "$top/tools/sign.sh" "$build/setup.exe" "$out/setup.exe") ||
        die "signing failed"
    say "setup.exe signed by $signed_by${tsurl:+, time-stamped}"
else
    cp "$build/setup.exe" "$out/setup.exe"
    say "setup.exe is NOT signed (VIMO_SIGN_PKCS12 and VIMO_SIGN_PASSWORD_FILE are not set)"
fi

# The build record.
pkgver() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "not installed"; }
deps_prefix=$(sed -n 's/^VIMO_DEPS_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
deps_src=$(dirname "$deps_prefix")/src
srcver() {
    local dir
    dir=$(find "$deps_src" -maxdepth 1 -type d -name "$1-[0-9]*" 2>/dev/null | head -1)
    [ -n "$dir" ] && dpkg-parsechangelog -l "$dir/debian/changelog" -S Version 2>/dev/null || echo unknown
}
{
    echo "Vimo setup $(sed -n 's/^set(VIMO_VERSION "\(.*\)")/\1/p' "$top/CMakeLists.txt") release"
    echo
    echo "commit: $commit$([ -z "$changed" ] || echo ' (with changes not committed)')"
    echo "source date: $SOURCE_DATE_EPOCH ($(date -u -d @"$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S') UTC)"
    echo "compiler: $(x86_64-w64-mingw32-g++-posix --version | head -1) (g++-mingw-w64-x86-64-posix $(pkgver g++-mingw-w64-x86-64-posix))"
    echo "binutils: $(x86_64-w64-mingw32-ld --version | head -1) (binutils-mingw-w64-x86-64 $(pkgver binutils-mingw-w64-x86-64))"
    echo "mingw-w64 runtime: mingw-w64-x86-64-dev $(pkgver mingw-w64-x86-64-dev)"
    echo "wine: $( . "$top/tools/wine-env.sh" && "$WINE" --version 2>/dev/null) (wine64 $(pkgver wine64))"
    echo "cmake: $(pkgver cmake); ninja: $(pkgver ninja-build); tar: $(pkgver tar); openssl: $(pkgver openssl)"
    echo "dependencies (Debian source packages, cross-built into $deps_prefix):"
    for p in openssl yajl tre; do echo "  $p $(srcver "$p")"; done
    echo "  zlib: libz-mingw-w64-dev $(pkgver libz-mingw-w64-dev)"
    echo "build settings:"
    echo "  CMAKE_BUILD_TYPE=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
    sed -n 's/^\(VIMO_[A-Z0-9_]*\):[A-Z]*=\(.*\)$/\1 \2/p' "$build/CMakeCache.txt" | LC_ALL=C sort |
        while read -r name value; do
            case " $secret_settings VIMO_PUBLISHER_CERT " in *" $name "*) continue ;; esac
            echo "  $name=$value"
        done
    for name in $secret_settings; do
        value=$(sed -n "s/^$name:[A-Z]*=//p" "$build/CMakeCache.txt")
        default=$(sed -n "s/^set($name \"\\([^\"]*\\)\".*/\\1/p" "$top/CMakeLists.txt")
        echo "  $name: secret, not recorded ($([ "$value" = "$default" ] && echo "the default" || echo "given"))"
    done
    echo "publisher certificate: vimo_cert.pem, $(openssl x509 -in "$out/vimo_cert.pem" -noout -subject -nameopt RFC2253 | sed 's/^subject=//'), SHA-256 fingerprint $(openssl x509 -in "$out/vimo_cert.pem" -noout -fingerprint -sha256 | cut -d= -f2)$([ -n "$given_cert$p12" ] || echo ', made for this build')"
    echo "setup.exe before signing: SHA-256 $unsigned_sum, $(stat -c %s "$build/setup.exe") bytes"
    if [ -n "$p12" ]; then
        echo "signature: Authenticode (SHA-256) by $signed_by$([ -n "$tsurl" ] && echo ", time-stamped by $tsurl" || echo ", not time-stamped")"
    else
        echo "signature: none (unsigned)"
    fi
} >"$out/build-record.txt"
(cd "$out" && sha256sum setup.exe setup.debug vimo_cert.pem build-record.txt >SHA256SUMS)
say "wrote $out: setup.exe setup.debug vimo_cert.pem build-record.txt SHA256SUMS"
