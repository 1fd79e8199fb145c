#!/usr/bin/env bash
# setup.exe Authenticode-signed by tools/sign.sh with a throw-away
# certificate: osslsigncode verifies it with the throw-away CA trusted and no
# longer once one byte has changed; signed, it installs, upgrades, extracts
# and uninstalls under Wine, and the installed copies carry the signature.
. "$(dirname "$0")/lib.sh" "$1"
. "$(dirname "$0")/../signing_cert.sh"
C=$WINEPREFIX/drive_c
APP="$C/Program Files/Vimo/app"
LOG="$C/Program Files/Vimo/log/install.log"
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

cp "$SIGNED" "$C/setup.exe"
run_setup --silent --no-rmt-conf
check_eq "install exit code" 0 "$RC"
for f in vimo_setup.exe image/Vimo-Setup-x64-1.7.697.exe; do
    cmp -s "$SIGNED" "$APP/$f" || fail "the installed $f is not the signed setup.exe"
done
verified "$APP/vimo_setup.exe" || fail "the installed copy does not verify"
run_setup --silent --no-rmt-conf
check_eq "upgrade exit code" 0 "$RC"
grep -q 'install NOTICE: START UPGRADE' "$LOG" || fail "no START UPGRADE in the log"

run_setup --extract --no-rmt-conf
check_eq "extract exit code" 0 "$RC"
mkdir -p "$E2E_DIR/ref"
tar -xf "$(dirname "$SETUP_EXE")/payload/payload.tar" -C "$E2E_DIR/ref"
diff -r "$E2E_DIR/ref" "$C/setup.exe_extracted" >/dev/null || fail "the extracted tree is not the payload"

"$WINE" 'C:\Program Files\Vimo\app\vimo_setup.exe' --remove-vimo --silent >"$E2E_DIR/out" 2>&1
check_eq "uninstall exit code" 0 "$?"
check_no_file "$APP/vimo.exe"
check_eq "engine service after uninstall" "" "$(svc_state vimo_svc)"
check_eq "install_step after uninstall" uninstall "$(reg_get 'HKLM\SOFTWARE\Vimo' install_step)"

finish
