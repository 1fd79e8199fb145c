#!/usr/bin/env bash
# tools/sign.sh IN.exe OUT.exe: Authenticode-signs a program with osslsigncode
# (SHA-256), with the certificate and key of the PKCS#12 file
# $VIMO_SIGN_PKCS12 whose password is in the file $VIMO_SIGN_PASSWORD_FILE,
# time-stamped by the RFC 3161 server $VIMO_SIGN_TIMESTAMP_URL when that is
# set. Prints the signer's subject. The password is read by osslsigncode and
# openssl from the file; it is never on a command line or printed.
# The signature is appended to the file and named in its header; the check
# at the end makes sure that taking it away gives back IN.exe exactly.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: tools/sign.sh IN.exe OUT.exe" >&2; exit 1; }
in=$1 out=$2
p12=${VIMO_SIGN_PKCS12:?VIMO_SIGN_PKCS12 is not set}
pwfile=${VIMO_SIGN_PASSWORD_FILE:?VIMO_SIGN_PASSWORD_FILE is not set}
tsurl=${VIMO_SIGN_TIMESTAMP_URL:-}
site=${VIMO_SIGN_URL:-}
scratch=$(mktemp -d /tmp/vimo-sign.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

subject=$(openssl pkcs12 -in "$p12" -passin file:"$pwfile" -nokeys -clcerts 2>/dev/null |
    openssl x509 -noout -subject -nameopt RFC2253 2>/dev/null | sed 's/^subject=//') || true
[ -n "$subject" ] || { echo "sign: cannot read the certificate of $p12 (wrong password?)" >&2; exit 1; }
osslsigncode sign -pkcs12 "$p12" -readpass "$pwfile" -h sha256 -n Vimo ${site:+-i "$site"} \
    ${tsurl:+-ts "$tsurl"} -in "$in" -out "$scratch/signed.exe" >"$scratch/log" 2>&1 ||
    { cat "$scratch/log" >&2; echo "sign: osslsigncode failed" >&2; exit 1; }
osslsigncode remove-signature -in "$scratch/signed.exe" -out "$scratch/unsigned.exe" >/dev/null 2>&1 &&
    cmp -s "$scratch/unsigned.exe" "$in" ||
    { echo "sign: the signed file without its signature is not $in" >&2; exit 1; }
mv "$scratch/signed.exe" "$out"
echo "$subject"
