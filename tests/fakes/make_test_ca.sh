#!/usr/bin/env bash
# Makes a throw-away certificate authority and a server certificate for
# 127.0.0.1 and localhost, signed by it, for the HTTPS stand-ins:
#   make_test_ca.sh DIR  ->  DIR/ca.pem, DIR/cert.pem, DIR/key.pem
# The CA's key is deleted at the end: nothing else can ever be signed by it.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
openssl=/usr/bin/openssl
"$openssl" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=Tovlane test CA" -keyout ca.key -out ca.pem 2>/dev/null
"$openssl" req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -subj "/CN=localhost" -keyout key.pem -out server.csr 2>/dev/null
printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=critical,CA:FALSE" \
  "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >server.ext
"$openssl" x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out cert.pem 2>/dev/null
rm -f ca.key ca.srl server.csr server.ext
