#!/bin/sh
# Makes a throw-away certificate authority and a server certificate for "localhost" in DIR,
# valid for DAYS days (2 when not given):  make_test_ca.sh DIR [DAYS]
#   ca.pem                the CA that tests trust (through SSL_CERT_FILE or the CA setting)
#   server.pem server.key the SMTP test server's certificate (DNS:localhost only) and key
#   other_ca.pem          a second CA that did not sign the server certificate
set -eu
dir=$1
days=${2:-2}
mkdir -p "$dir"
cd "$dir"
quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; }
quiet openssl req -x509 -newkey rsa:2048 -nodes -days "$days" -subj "/CN=Quillhold Test CA" \
  -keyout ca.key -out ca.pem
quiet openssl req -x509 -newkey rsa:2048 -nodes -days "$days" -subj "/CN=Unrelated Test CA" \
  -keyout other_ca.key -out other_ca.pem
quiet openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
  -keyout server.key -out server.csr
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  > server.ext
quiet openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days "$days" \
  -extfile server.ext -out server.pem
