#!/usr/bin/env bash
# Makes a throw-away test CA and the two server certificates of the service
# stand-in with Debian's openssl:
#   ca.pem / ca.key            the test CA (trust it only through an explicit setting)
#   service.pem / service.key  for the service host name, localhost and 127.0.0.1
#   gateway.pem / gateway.key  for the access gateway's own server name and 127.0.0.1
# Usage: make-certs.sh DIR [SERVICE_HOST] [GATEWAY_NAME]
set -euo pipefail

dir=${1:?usage: make-certs.sh DIR [SERVICE_HOST] [GATEWAY_NAME]}
service_host=${2:-api.quorvel.test}
gateway_name=${3:-gw.quorvel.test}

mkdir -p "$dir"
cd "$dir"
umask 077

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout ca.key -out ca.pem -days 30 -subj "/CN=Quorvel Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

issue() {
  local name=$1 san=$2 cn=$3
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$name.key" -out "$name.csr" -subj "/CN=$cn" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
    "$san" > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 8)" \
    -days 30 -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}

issue service "DNS:$service_host,DNS:localhost,IP:127.0.0.1" "$service_host"
issue gateway "DNS:$gateway_name,IP:127.0.0.1" "$gateway_name"
chmod 644 ca.pem service.pem gateway.pem
