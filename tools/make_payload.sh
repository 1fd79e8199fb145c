#!/usr/bin/env bash
# make_payload.sh OUT.tar PRODUCT_DIR WORK_DIR [PAYLOAD_DIR]
# Builds the payload archive that setup.exe carries: the product's programs,
# a publisher certificate made here (its private key stays in WORK_DIR), the
# Chrome extension package and the vlc/ plug-in tree. With PAYLOAD_DIR, that
# directory's contents are the payload instead. VIMO_PUBLISHER_CERT names a
# certificate file (PEM or DER) to carry instead of one made here.
# The archive is the same for the same files wherever and whenever it is
# made: members in name order, owned by 0:0, modes without the umask's say
# and, with SOURCE_DATE_EPOCH set, no time later than it.
set -euo pipefail
out=$1 product=$2 work=$3 payload=${4:-}
tar_gnu() {
    tar --format=gnu --sort=name --owner=0 --group=0 --numeric-owner --mode=go-w,a+rX \
        ${SOURCE_DATE_EPOCH:+--mtime=@$SOURCE_DATE_EPOCH --clamp-mtime} "$@"
}

if [ -n "$payload" ]; then
    (cd "$payload" && tar_gnu -cf "$out.tmp" $(LC_ALL=C ls -A))
    mv "$out.tmp" "$out"
    exit 0
fi

stage=$work/stage
rm -rf "$stage"; mkdir -p "$stage/vlc/plugins"
for f in vimo.exe vimo_svc.exe vimo_br.exe vimo_plugin.exe; do
    cp "$product/$f" "$stage/$f"
done
cp "$product/vlc/axvlc.dll" "$stage/vlc/axvlc.dll"
printf 'vlc plug-in tree of the Vimo media player\n' > "$stage/vlc/plugins/README.txt"

# The publisher certificate: a code-signing certificate whose subject names
# Vimo, as PKCS #7 (.spc). Made once per build tree unless one is given.
if [ -n "${VIMO_PUBLISHER_CERT:-}" ]; then
    openssl x509 -in "$VIMO_PUBLISHER_CERT" -out "$work/vimo_cert.pem" 2>/dev/null ||
        openssl x509 -inform DER -in "$VIMO_PUBLISHER_CERT" -out "$work/vimo_cert.pem"
    rm -f "$work/vimo_cert.key"
    openssl crl2pkcs7 -nocrl -certfile "$work/vimo_cert.pem" -outform DER -out "$work/vimo_cert.spc"
elif [ ! -f "$work/vimo_cert.spc" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 \
        -keyout "$work/vimo_cert.key" -out "$work/vimo_cert.pem" \
        -subj "/C=IL/O=Vimo Ltd./CN=Vimo" \
        -addext "keyUsage=critical,digitalSignature" \
        -addext "extendedKeyUsage=codeSigning" 2>/dev/null
    openssl crl2pkcs7 -nocrl -certfile "$work/vimo_cert.pem" -outform DER -out "$work/vimo_cert.spc"
fi
cp "$work/vimo_cert.spc" "$stage/vimo_cert.spc"
printf 'Cr24 placeholder of the Vimo Chrome extension 1.7.697\n' > "$stage/vimo_chrome_ext_1.7.697.crx"

(cd "$stage" && tar_gnu -cf "$out.tmp" vimo.exe vimo_svc.exe vimo_br.exe vimo_plugin.exe \
    vimo_cert.spc vimo_chrome_ext_1.7.697.crx vlc)
mv "$out.tmp" "$out"
