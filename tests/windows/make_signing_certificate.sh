#!/usr/bin/env bash
# Makes a throw-away code-signing CA and a certificate it issued, valid for
# two days, in DIR: ca.pem (to verify with), signing.pem and signing.key (to
# sign with). Made at every run and never kept: anyone who reads the key can
# sign with it.
#
# Usage: tests/windows/make_signing_certificate.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
quiet() { "$@" 2>/dev/null; }
quiet openssl req -x509 -newkey rsa:3072 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=Quorl throw-away code-signing CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
quiet openssl req -newkey rsa:3072 -nodes -keyout signing.key -out signing.csr -subj "/CN=Quorl test publisher"
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signing.ext
quiet openssl x509 -req -in signing.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile signing.ext \
  -out signing.pem
rm -f ca.key signing.csr signing.ext ca.srl
