#!/usr/bin/env bash
# Makes the certificates, requests and signatures of the certificate-report
# tests with the Linux openssl command. Everything is fixed (the committed
# test keys, serial numbers, dates, names, extensions; RSA PKCS #1 v1.5
# signatures and CMS messages without signed attributes), so the same files
# come out on every run and the golden reports stay valid.
#   make_fixtures.sh KEY_DIR OUT_DIR
set -euo pipefail
keys=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

ossl() {
  if ! openssl "$@" >log.txt 2>&1; then
    echo "openssl $*" >&2
    cat log.txt >&2
    exit 1
  fi
}

# DER by hand for the extensions openssl has no syntax for: der TAG HEX.
hexlen() {
  local n=$((${#1} / 2))
  if ((n < 128)); then printf '%02X' "$n"
  elif ((n < 256)); then printf '81%02X' "$n"
  else printf '82%04X' "$n"; fi
}
der() { printf '%s%s%s' "$1" "$(hexlen "$2")" "$2"; }
asc() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n' | tr a-f A-F; }
gtime() { der "$1" "$(asc "$2")"; }  # GeneralizedTime under an implicit tag

# Name "CN=Old CA" and the authority-key-identifier form of the linked
# certificates: keyIdentifier [0], authorityCertIssuer [1] { directoryName },
# authorityCertSerialNumber [2].
old_ca=$(der 30 "$(der 31 "$(der 30 "0603550403$(der 0C "$(asc 'Old CA')")")")")
linked_cr=$(der 30 "$(der 80 0A0B0C0D0E0F1011)$(der A1 "$(der A4 "$old_ca")")$(der 82 0123)")
linked_prev=$(der 30 "$(der 80 CAFE0001)")
# Private-key usage period: notBefore [0], notAfter [1].
period=$(der 30 "$(gtime 80 20240301123456Z)$(gtime 81 20260301123456Z)")
period_end_only=$(der 30 "$(gtime 81 20270101000000Z)")
period_fraction=$(der 30 "$(gtime 80 20240301123456.5Z)$(gtime 81 20260301123456Z)")
# Key attributes (2.5.29.2): keyIdentifier, intendedKeyUsage (one byte:
# DigitalSignature, NonRepudiation), privateKeyUsagePeriod.
keyattr=$(der 30 "$(der 04 01020304)$(der 03 06C0)$(der 30 "$(gtime 80 20240301000000Z)$(gtime 81 20250301000000Z)")")
keyattr_id_only=$(der 30 "$(der 04 A1A2A3A4A5A6A7A8)")

cat >ca.cnf <<'EOF'
[ca]
default_ca = ca_default
[ca_default]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = policy_any
unique_subject = no
email_in_dn = yes
utf8 = yes
string_mask = utf8only
[policy_any]
commonName = optional
[req]
prompt = no
utf8 = yes
string_mask = utf8only
distinguished_name = dn
EOF
touch index.txt

# sign NAME SERIAL START END EXTSECTION [CA]: NAME.csr -> NAME.der and NAME.pem
sign() {
  local name=$1 serial=$2 start=$3 end=$4 ext=$5 self=${6:-}
  echo "$serial" >serial
  local args=(ca -batch -config ca.cnf -notext -preserveDN -md sha256 -in "$name.csr" -out "$name.pem"
    -startdate "$start" -enddate "$end" -keyfile "$keys/ca.key")
  if [ -n "$self" ]; then args+=(-selfsign); else args+=(-cert ca.pem); fi
  if [ -n "$ext" ]; then args+=(-extfile "$name.ext" -extensions "$ext"); fi
  ossl "${args[@]}"
  ossl x509 -in "$name.pem" -outform DER -out "$name.der"
}

# request NAME KEY [EXTSECTION]: NAME.dn (and NAME.ext) -> NAME.csr
request() {
  local name=$1 key=$2 ext=${3:-}
  cat ca.cnf "$name.dn" >"$name.req.cnf"
  if [ -n "$ext" ]; then
    cat "$name.ext" >>"$name.req.cnf"
    ossl req -new -config "$name.req.cnf" -key "$keys/$key.key" -reqexts "$ext" -out "$name.csr"
  else
    ossl req -new -config "$name.req.cnf" -key "$keys/$key.key" -out "$name.csr"
  fi
}

# --- the CA: self-signed, key usage KeyCertSign + CrlSign (flags 06)
cat >ca.dn <<'EOF'
[dn]
CN = Тестовый корневой УЦ
O = ООО «Норвик»
C = RU
EOF
cat >ca.ext <<'EOF'
[ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
EOF
request ca ca
sign ca 01 20240101000000Z 20440101000000Z ext self

# --- the user: every name attribute (two OUs: the last one counts), a long
# serial, every extension of the report
cat >user.dn <<'EOF'
[dn]
CN = Иванов Иван Иванович
C = RU
ST = 77 г. Москва
L = Москва
O = ООО «Норвик»
0.OU = Отдел первый
1.OU = Отдел второй
emailAddress = ivanov@example.ru
title = Главный инженер
0.1.2.643.100.1 = 1027700132195
0.1.2.643.100.5 = 304500116000157
0.1.2.643.100.3 = 12345678901
0.1.2.643.3.131.1.1 = 771234567890
0.1.2.643.100.4 = 7701234567
DC = example
street = ул. Тверская, д. 1
EOF
cat >user.ext <<EOF
[ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment
extendedKeyUsage = clientAuth, emailProtection, 1.2.643.2.2.34.6
certificatePolicies = 1.2.643.100.113.1, 1.2.643.100.113.2
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer:always
subjectAltName = @alt
issuerAltName = email:ca@example.ru, URI:http://example.ru/ca
crlDistributionPoints = crldp1
1.2.643.100.111 = ASN1:FORMAT:UTF8,UTF8String:СКЗИ "Тест-CSP" версия 4
1.2.643.100.114 = ASN1:INTEGER:1
2.5.29.16 = DER:$period
2.5.29.2 = DER:$keyattr
1.3.6.1.4.1.3670.4.15 = DER:$linked_cr
1.3.6.1.4.1.10244.4.6 = DER:$linked_prev
[alt]
email.1 = ivanov@example.ru
DNS.1 = ivanov.example.ru
URI.1 = https://example.ru/ivanov
IP.1 = 192.0.2.7
IP.2 = 2001:db8::1
RID.1 = 1.2.3.4
otherName.1 = 2.5.4.12;FORMAT:UTF8,BMPSTRING:Ключ-7
otherName.2 = 1.3.6.1.4.1.3670.4.29;PRINTABLESTRING:4510 123456
otherName.3 = 2.5.4.20;FORMAT:UTF8,BMPSTRING:+7 495 000-00-00
otherName.4 = 1.2.3.5;UTF8:unknown type
otherName.5 = 2.5.4.12;UTF8:second number
dirName.1 = dir1
[dir1]
CN = Directory
O = Example
[crldp1]
fullname = URI:http://example.ru/ca.crl, email:crl@example.ru, DNS:crl.example.ru, IP:192.0.2.1, dirName:dir1
EOF
sign_user() {
  request user user
  sign user 5A1B2C3D4E5F60718293A4B5C6D7E8F901234567 20240301123456Z 20391231235959Z ext
}
sign_user

# --- the year rules: NotBefore in 2079 (short), NotAfter in 2080 (long); a
# Latin PrintableString name; sign tool as BMPString; identification kind 0;
# an extended key usage of a named and an unnamed OID; key usage flags 0; a
# period with fractional seconds; key attributes with a key identifier only
cat >y2080.dn <<'EOF'
[dn]
C = RU
CN = Year 2080
EOF
cat >y2080.ext <<EOF
[ext]
keyUsage = cRLSign
extendedKeyUsage = serverAuth, 1.2.643.99.1
1.2.643.100.111 = ASN1:FORMAT:UTF8,BMPSTRING:Средство «Тест»
1.2.643.100.114 = ASN1:INTEGER:0
2.5.29.16 = DER:$period_fraction
2.5.29.2 = DER:$keyattr_id_only
EOF
request y2080 other
sign y2080 00FF 20791231235959Z 20800101000000Z ext

# --- far dates: NotBefore in 2100 (long); sign tool as PrintableString; a
# negative identification kind; a period with an end only
cat >far.dn <<'EOF'
[dn]
CN = Far Future
O = Example
EOF
cat >far.ext <<EOF
[ext]
keyUsage = digitalSignature, keyEncipherment, dataEncipherment, keyAgreement, encipherOnly
1.2.643.100.111 = ASN1:PRINTABLESTRING:Tool 1.0
1.2.643.100.114 = ASN1:INTEGER:-3
2.5.29.16 = DER:$period_end_only
EOF
request far other
sign far 7FFFFFFF 21000101000000Z 21010101000000Z ext

# --- a version 1 certificate without extensions
cat >plain.dn <<'EOF'
[dn]
CN = Plain
O = Example
C = RU
EOF
request plain other
sign plain 0102030405060708090A0B0C0D0E0F1011121314 20240601000000Z 20250601000000Z ""

for c in ca user y2080 far plain; do
  cp "$c.der" "$out/$c.der"
  # PEM with CR LF line breaks, and bare base64 without markers.
  sed 's/$/\r/' "$c.pem" >"$out/$c.pem"
  grep -v -- '-----' "$c.pem" >"$out/$c.b64"
done

# --- requests: PKCS #10 with an extension request (key of the user, so it
# matches user.der), a plain one of another key, and CMC wrappings
cat >req.dn <<'EOF'
[dn]
CN = Сидоров Сидор
O = ООО «Норвик»
0.1.2.643.100.3 = 98765432100
title = Инженер
EOF
cat >req.ext <<EOF
[reqext]
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth, 1.2.643.2.2.34.6
subjectAltName = email:sidorov@example.ru, otherName:2.5.4.12;UTF8:R-42, IP:10.1.2.3
subjectKeyIdentifier = hash
1.2.643.100.111 = ASN1:FORMAT:UTF8,UTF8String:Тест-CSP
2.5.29.2 = DER:$keyattr
EOF
request req user reqext
ossl req -in req.csr -outform DER -out req.der
cat >req_plain.dn <<'EOF'
[dn]
CN = Plain request
C = RU
EOF
request req_plain other
ossl req -in req_plain.csr -outform DER -out req_plain.der
# A request whose decoded information needs more than 4096 bytes.
printf '[dn]\nCN = Big request\n' >req_big.dn
{
  echo "[reqext]"
  echo "subjectAltName = @bigalt"
  echo "[bigalt]"
  for i in $(seq 1 250); do echo "DNS.$i = host-$i.example.ru"; done
} >req_big.ext
request req_big other reqext
ossl req -in req_big.csr -outform DER -out req_big.der
cp req.der req_plain.der req_big.der "$out/"
sed 's/$/\r/' req.csr >"$out/req.pem"
grep -v -- '-----' req.csr >"$out/req.b64"

# PKIData ::= SEQUENCE { controls, reqSequence { [0] { bodyPartID, request } }, cms, other }
req_hex=$(od -An -tx1 req.der | tr -d ' \n' | tr a-f A-F)
pkidata=$(der 30 "3000$(der 30 "$(der A0 "020101$req_hex")")30003000")
printf '%s' "$pkidata" | xxd -r -p >pki.der
printf '%s' "$(der 30 3000300030003000)" | xxd -r -p >pki_none.der
for p in pki pki_none; do
  target=cmc; [ $p = pki_none ] && target=cmc_none
  ossl cms -sign -nodetach -binary -noattr -md sha256 -econtent_type 1.3.6.1.5.5.7.12.2 -in $p.der \
    -signer ca.pem -inkey "$keys/ca.key" -outform DER -out "$out/$target.der"
done

# --- detached CMS signatures over one text: by the user alone, and by the
# user and the CA (the user first)
printf 'signed text\n' >data.txt
cp data.txt "$out/data.txt"
ossl cms -sign -binary -noattr -md sha256 -in data.txt -signer user.pem -inkey "$keys/user.key" \
  -outform DER -out "$out/sig_user.p7s"
ossl cms -sign -binary -noattr -md sha256 -in data.txt -signer user.pem -inkey "$keys/user.key" \
  -signer ca.pem -inkey "$keys/ca.key" -outform DER -out "$out/sig_two.p7s"
# Each certificate's thumbprint and signature value as openssl gives them.
for c in ca user y2080 far plain; do
  openssl x509 -inform DER -in "$out/$c.der" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' >"$out/$c.sha1"
done
touch "$out/stamp"
