# Sourced by the suites that sign: make_signing_cert DIR makes a throw-away
# certificate authority (DIR/ca.pem) and a code-signing certificate it issued
# for "Vimo Ltd." with its key in DIR/signer.p12, whose password is in
# DIR/password; the certificates last two days.
make_signing_cert() {
    local d=$1
    mkdir -p "$d"
    cat >"$d/ext.cnf" <<'CNF'
[req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -config "$d/ext.cnf" -extensions ca \
        -subj "/O=Throw-away CA/CN=Throw-away code-signing CA" \
        -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null &&
    openssl req -newkey rsa:2048 -nodes -config "$d/ext.cnf" -subj "/C=IL/O=Vimo Ltd./CN=Vimo" \
        -keyout "$d/signer.key" -out "$d/signer.csr" 2>/dev/null &&
    openssl x509 -req -in "$d/signer.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -set_serial 1 -days 2 \
        -extfile "$d/ext.cnf" -extensions signer -out "$d/signer.pem" 2>/dev/null &&
    head -c 18 /dev/urandom | base64 >"$d/password" &&
    openssl pkcs12 -export -in "$d/signer.pem" -inkey "$d/signer.key" -certfile "$d/ca.pem" \
        -passout file:"$d/password" -out "$d/signer.p12" &&
    rm -f "$d/ca.key" "$d/signer.key" "$d/signer.csr"
}
