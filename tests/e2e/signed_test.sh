#!/usr/bin/env bash
# setup.exe Authenticode-signed by tools/sign.sh with a throw-away
# certificate: osslsigncode verifies it with the throw-away CA trusted and no
# longer once one byte has changed. Signing and osslsigncode are the Linux
# side's; the Windows program e2e_signed_test.exe, given the signed copy in
# VIMO_SIGNED_SETUP, then installs, upgrades, extracts and uninstalls it.
. "$(dirname "$0")/lib.sh" "$1"
. "$(dirname "$0")/../signing_cert.sh"
SIGNED=$E2E_DIR/signed.exe
CERT=$E2E_DIR/cert

make_signing_cert "$CERT" || { fail "cannot make the throw-away certificate"; finish; exit; }
signer=$(VIMO_SIGN_PKCS12=$CERT/signer.p12 VIMO_SIGN_PASSWORD_FILE=$CERT/password \
    "$TOOLS/sign.sh" "$SETUP_EXE" "$SIGNED")
check_eq "signer" "CN=Vimo,O=Vimo Ltd.,C=IL" "$signer"
[ -f "$SIGNED" ] || { finish; exit; }
# verified: true when osslsigncode accepts the signature of $1
verified() { osslsigncode verify -CAfile "$CERT/ca.pem" -in "$1" >"$E2E_DIR/verify" 2>&1; }
verified "$SIGNED" || { fail "osslsigncode verify failed:"; tail -5 "$E2E_DIR/verify"; }
cp "$SIGNED" "$E2E_DIR/changed.exe"
off=$(($(stat -c %s "$SIGNED") / 2))
printf '\x5a\xa5' | dd of="$E2E_DIR/changed.exe" bs=1 seek="$off" conv=notrunc 2>/dev/null
cmp -s "$SIGNED" "$E2E_DIR/changed.exe" && fail "the bytes did not change"
verified "$E2E_DIR/changed.exe" && fail "setup.exe changed after signing still verifies"

program=$(dirname "$SETUP_EXE")/tests/e2e/e2e_signed_test.exe
VIMO_SIGNED_SETUP="Z:${SIGNED//\//\\}" timeout 500 "$WINE" "$program" >"$E2E_DIR/out" 2>&1
RC=$?
tr -d '\r' <"$E2E_DIR/out"
check_eq "exit code of e2e_signed_test.exe" 0 "$RC"
grep -q 'SKIPPED' "$E2E_DIR/out" && fail "e2e_signed_test.exe skipped its test"
finish
