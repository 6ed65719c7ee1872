#!/usr/bin/env bash
# Makes the HTTPS listener's built-in material at build time: a CA certificate,
# a server certificate for the bridge's host name issued by it, and the server
# key encrypted with the pass phrase that the program rebuilds from the two
# certificates. The CA key is thrown away. Nothing of this is committed.
#   make_tls_material.sh OUTDIR HOSTNAME TABLE
set -euo pipefail
out=$1 host=$2 table=$3
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" -subj "/CN=Norvik Plugin Host local CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -sha256 -keyout "$tmp/server.key" -out "$tmp/server.csr" \
  -subj "/CN=$host" 2>/dev/null
printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' \
  "$host" >"$tmp/ext.cnf"
openssl x509 -req -sha256 -days 825 -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" \
  -CAcreateserial -out "$tmp/cert.pem" -extfile "$tmp/ext.cnf" 2>/dev/null

# The pass phrase from the table, checked to be printable.
texts=("$tmp/ca.pem" "$tmp/cert.pem")
pass=""
inc="$tmp/SslPassTable.inc"
: >"$inc"
while read -r idx pos; do
  case "$idx" in ''|'#'*) continue ;; esac
  ch=$(dd if="${texts[$idx]}" bs=1 skip="$pos" count=1 2>/dev/null)
  case "$ch" in [A-Za-z0-9+/=]) ;; *) echo "make_tls_material: position $pos of text $idx is not a base64 character" >&2; exit 1 ;; esac
  pass+="$ch"
  echo "    {$idx, $pos}," >>"$inc"
done <"$table"
[ "${#pass}" -eq 15 ] || { echo "make_tls_material: the table must give 15 characters" >&2; exit 1; }

PASS="$pass" openssl pkcs8 -topk8 -v2 aes-256-cbc -in "$tmp/server.key" -out "$tmp/key.pem" -passout env:PASS
mv "$tmp/ca.pem" "$out/ssl_ca.pem"
mv "$tmp/cert.pem" "$out/ssl_certificate.pem"
mv "$tmp/key.pem" "$out/ssl_private_key.pem"
mv "$inc" "$out/SslPassTable.inc"
