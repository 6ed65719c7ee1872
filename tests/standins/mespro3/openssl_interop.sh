#!/usr/bin/env bash
# openssl_interop.sh LAUNCHER BUILD_DIR INTEROP_EXE
# The stand-in against the Linux openssl command, in one work folder:
#  1. the stand-in makes two key containers and requests (Gen.*);
#  2. openssl checks the requests, a test CA issues certificates, and openssl
#     signs and encrypts for the stand-in with a key of its own (Carol);
#  3. the stand-in signs, verifies, encrypts to Alice and Carol, decrypts (Ops.*);
#  4. openssl verifies the stand-in's signatures and decrypts its envelope.
set -euo pipefail
launcher="$1"; build="$2"; exe="$3"
work=$(mktemp -d "$build/mespro3_interop.XXXXXX")
cd "$work"
export MESPRO3_WORK="Z:$(echo "$work" | tr / '\\')"
run() { "$launcher" "$build" "$exe" --gtest_filter="$1" --gtest_brief=1; }
fail() { echo "FAILED: $*"; echo "work folder kept: $work"; exit 1; }
quiet() { "$@" >log.txt 2>&1 || { cat log.txt; fail "$*"; }; }

printf 'Payment order 17, amount 1000.00\r\nline two\r\n' > data.txt

run 'Gen.*' || fail "stand-in key and request generation"

quiet openssl req -verify -noout -in alice.req
quiet openssl req -verify -noout -inform DER -in bob.req.der
openssl req -in alice.req -noout -text > alice.req.txt
grep -q 'CN *= *Alice' alice.req.txt || fail "request subject"
grep -q 'E-mail Protection' alice.req.txt || fail "request extended key usage"
grep -q 'Digital Signature, Non Repudiation, Key Encipherment' alice.req.txt || fail "request key usage"

quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj "/CN=Test CA" -days 2
mkdir ca && quiet openssl x509 -in ca.pem -outform DER -out ca/ca.cer
printf 'keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=emailProtection\n' > user.ext
quiet openssl x509 -req -in alice.req -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile user.ext -out alice.pem
quiet openssl x509 -in alice.pem -outform DER -out alice.cer
quiet openssl req -newkey rsa:2048 -nodes -keyout carol.key -subj "/CN=Carol" -out carol.csr
quiet openssl x509 -req -in carol.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile user.ext -out carol.pem
quiet openssl x509 -in carol.pem -outform DER -out carol.cer
# Dave's certificate comes from an intermediate authority.
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n' > ca.ext
quiet openssl req -newkey rsa:2048 -nodes -keyout sub.key -subj "/CN=Sub CA" -out sub.csr
quiet openssl x509 -req -in sub.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ca.ext -out sub.pem
mkdir subca && quiet openssl x509 -in sub.pem -outform DER -out subca/sub.cer
quiet openssl req -newkey rsa:2048 -nodes -keyout dave.key -subj "/CN=Dave" -out dave.csr
quiet openssl x509 -req -in dave.csr -CA sub.pem -CAkey sub.key -CAcreateserial -days 2 -extfile user.ext -out dave.pem
quiet openssl x509 -in dave.pem -outform DER -out dave.cer
quiet openssl cms -sign -binary -nodetach -in data.txt -signer dave.pem -inkey dave.key -outform DER -out dave_attached.p7

# A revocation list of the CA that revokes Carol.
mkdir caidx crl && touch caidx/index.txt && echo 1000 > caidx/crlnumber
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=caidx/index.txt\ncrlnumber=caidx/crlnumber\ndefault_md=sha256\ndefault_crl_days=2\n' > ca.cnf
quiet openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -revoke carol.pem
quiet openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -out crl/ca.crl
quiet openssl cms -sign -binary -nodetach -in data.txt -signer carol.pem -inkey carol.key -outform DER -out carol_attached.p7
quiet openssl cms -sign -binary -in data.txt -signer carol.pem -inkey carol.key -outform DER -out carol_detached.p7
quiet openssl cms -encrypt -binary -des3 -in data.txt -outform DER -out openssl_env.p7 alice.pem carol.pem

run 'Ops.*' || fail "stand-in signing, verification and envelopes"

quiet openssl cms -verify -binary -inform DER -in sig_attached.p7 -CAfile ca.pem -out out_attached.txt
cmp data.txt out_attached.txt || fail "attached content"
quiet openssl cms -verify -binary -inform DER -in sig_detached.p7 -content data.txt -CAfile ca.pem -out /dev/null
printf 'x' >> data.txt
openssl cms -verify -binary -inform DER -in sig_detached.p7 -content data.txt -CAfile ca.pem -out /dev/null 2>/dev/null &&
  fail "openssl accepted a detached signature over other data"
quiet openssl cms -decrypt -binary -inform DER -in env.p7 -recip carol.pem -inkey carol.key -out out_env.txt
printf 'Payment order 17, amount 1000.00\r\nline two\r\n' | cmp - out_env.txt || fail "decrypted content"

cd / && rm -rf "$work"
echo "stand-in and openssl agree on requests, signatures and envelopes"
