#!/bin/sh
# Makes the certificates the end-to-end tests serve the reader page with:
# a test CA (compiled into the test build as its extra CA), a server
# certificate it signed for 127.0.0.1, and a self-signed impostor for the
# same address that the program must refuse.
set -eu
out=${1:?usage: make_test_pki.sh <output folder>}
mkdir -p "$out"
cd "$out"
[ -f ca.pem ] && [ -f server.pem ] && [ -f impostor.pem ] && exit 0

openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Quorvel Read test CA" \
  -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
  -extfile server.ext -out server.pem 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" -keyout impostor.key -out impostor.pem 2>/dev/null
rm -f server.csr server.ext ca.srl
