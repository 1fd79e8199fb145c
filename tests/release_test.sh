#!/usr/bin/env bash
# tools/release.sh twice on the commit at the head of the source tree, from
# clean clones in two directories whose paths differ in length, one after the
# other: the two setup.exe (before signing) and setup.debug are the same
# bytes. The build date and the programs' time stamps are the commit's, and
# no path of either clone is in them. The second release is signed with a
# throw-away certificate, which osslsigncode verifies with the throw-away CA
# trusted; neither the password nor the secret build settings are printed or
# recorded.
#
# usage: release_test.sh [--build-only]
# With VIMO_RELEASE_TEST_WORK set, the two releases of a commit are kept in
# that folder and made only once per commit and day (the test command makes
# them with --build-only among its builds, and the check then compares them);
# without it, they are made in a scratch folder each time.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tests/signing_cert.sh"
unset SOURCE_DATE_EPOCH VIMO_RELEASE_BUILD VIMO_SIGN_PKCS12 VIMO_SIGN_PASSWORD_FILE VIMO_SIGN_TIMESTAMP_URL
build_only=
[ "${1:-}" = --build-only ] && build_only=yes
FAILS=0
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
commit=$(git -C "$top" rev-parse HEAD)
ct=$(git -C "$top" log -1 --format=%ct "$commit")
if [ -n "${VIMO_RELEASE_TEST_WORK:-}" ]; then
    # one commit's releases at a time; the throw-away certificates last two days
    mkdir -p "$VIMO_RELEASE_TEST_WORK"
    find "$VIMO_RELEASE_TEST_WORK" -mindepth 1 -maxdepth 1 ! -name "$commit" -exec rm -rf {} +
    work=$VIMO_RELEASE_TEST_WORK/$commit
    [ -n "$(find "$work/done" -mmin -1440 2>/dev/null)" ] || rm -rf "$work"
    mkdir -p "$work"
else
    work=$(mktemp -d /tmp/vimo-release-test.XXXXXX)
    trap 'rm -rf "$work"' EXIT
fi
# secret settings of this test's own, to look for afterwards
ipc_key=0f1e2d3c4b5a6978 passphrase=8899aabbccddeeff
settings=(-DVIMO_IPC_KEY=$ipc_key -DVIMO_PERR_PASSPHRASE=$passphrase -DVIMO_BUILD_TAG=release-test)

# release DIR [ENV...]: a clean clone of the commit in DIR and its release
# into DIR.out (output in DIR.log).
release() {
    local dir=$1; shift
    git clone -q --shared --no-checkout "$top" "$dir" && git -C "$dir" checkout -q --detach "$commit" ||
        { fail "cannot clone $commit into $dir"; return 1; }
    env "$@" "$dir/tools/release.sh" "$dir.out" "${settings[@]}" \
        -DVIMO_PUBLISHER_CERT="$work/publisher.pem" >"$dir.log" 2>&1 ||
        { fail "release in $dir failed:"; tail -30 "$dir.log"; return 1; }
}
a=$work/a
b=$work/checkout-with-a-longer-path/b
if [ ! -f "$work/done" ]; then
    make_signing_cert "$work/cert" || { echo "cannot make the throw-away certificate"; exit 1; }
    # both builds carry the same publisher certificate
    cp "$work/cert/signer.pem" "$work/publisher.pem"
    mkdir -p "$(dirname "$b")"
    release "$a" || exit 1
    release "$b" VIMO_SIGN_PKCS12="$work/cert/signer.p12" VIMO_SIGN_PASSWORD_FILE="$work/cert/password" || exit 1
    touch "$work/done"
fi
[ -n "$build_only" ] && exit 0

# The same bytes before signing: the record of each names the unsigned hash.
for d in "$a" "$b"; do
    grep -q "^commit: $commit$" "$d.out/build-record.txt" || fail "$d: the record does not name the commit"
    (cd "$d.out" && sha256sum -c --quiet SHA256SUMS) || fail "$d: SHA256SUMS does not match"
done
unsigned() { sed -n 's/^setup.exe before signing: SHA-256 \([0-9a-f]*\),.*/\1/p' "$1/build-record.txt"; }
echo "setup.exe before signing: $(unsigned "$a.out") and $(unsigned "$b.out")"
echo "setup.debug: $(sha256sum <"$a.out/setup.debug" | cut -c1-64) and $(sha256sum <"$b.out/setup.debug" | cut -c1-64)"
[ "$(unsigned "$a.out")" = "$(sha256sum <"$a.out/setup.exe" | cut -c1-64)" ] ||
    fail "the unsigned release's record names another setup.exe"
[ -n "$(unsigned "$a.out")" ] && [ "$(unsigned "$a.out")" = "$(unsigned "$b.out")" ] ||
    fail "setup.exe differs between the two builds"
cmp -s "$a/build-release/setup.exe" "$b/build-release/setup.exe" ||
    { fail "setup.exe differs:"; cmp -l "$a/build-release/setup.exe" "$b/build-release/setup.exe" | head -5; }
cmp -s "$a.out/setup.debug" "$b.out/setup.debug" ||
    { fail "setup.debug differs:"; cmp -l "$a.out/setup.debug" "$b.out/setup.debug" | head -5; }
# The published, signed setup.exe without its signature is the unsigned one.
osslsigncode remove-signature -in "$b.out/setup.exe" -out "$work/stripped.exe" >/dev/null 2>&1
cmp -s "$work/stripped.exe" "$a.out/setup.exe" || fail "the signed setup.exe less its signature is not the unsigned one"

# The time is the commit's; no path of a clone is in the programs.
stamp=$(x86_64-w64-mingw32-objdump -p "$a.out/setup.exe" | sed -n 's/^Time\/Date[[:space:]]*//p')
[ "$(date -u -d "$stamp UTC" +%s 2>/dev/null)" = "$ct" ] || fail "PE time stamp [$stamp], commit time $ct"
grep -qaF "$(date -u -d @"$ct" '+%d-%b-%y %H:%M:%S')" "$a.out/setup.exe" ||
    fail "the build date is not the commit's ($(date -u -d @"$ct" '+%d-%b-%y %H:%M:%S'))"
for f in "$a.out/setup.exe" "$a.out/setup.debug" "$a/build-release/product/vimo.exe"; do
    grep -qaF "$work" "$f" && fail "a build path is in $f: $(grep -aoF "$work" "$f" | head -1)"
done

# The signature: valid with the throw-away CA trusted.
grep -q '^signature: Authenticode (SHA-256) by CN=Vimo,O=Vimo Ltd.,C=IL' "$b.out/build-record.txt" ||
    fail "the record does not name the signer: $(grep '^signature' "$b.out/build-record.txt")"
grep -q '^signature: none' "$a.out/build-record.txt" || fail "the unsigned record does not say so"
grep -q 'NOT signed' "$a.log" || fail "the unsigned release does not say so"
osslsigncode verify -CAfile "$work/cert/ca.pem" -in "$b.out/setup.exe" >"$work/verify.out" 2>&1 ||
    { fail "osslsigncode verify failed:"; tail -5 "$work/verify.out"; }

# Nothing secret printed or recorded.
for s in "$(cat "$work/cert/password")" $ipc_key $passphrase; do
    grep -qF -- "$s" "$a.log" "$b.log" "$a.out/build-record.txt" "$b.out/build-record.txt" \
        "$a.out/SHA256SUMS" "$b.out/SHA256SUMS" && fail "a secret is printed or recorded"
done

[ "$FAILS" -eq 0 ] && echo "all checks passed" || echo "$FAILS check(s) failed"
[ "$FAILS" -eq 0 ]
