#!/bin/sh
# Every key and certificate file the key tests read, made once per test run
# by the openssl and ssh-keygen commands (the ctest fixture test_keys) into
# the directory given, which is emptied first. The reference keys are ec.pem
# (P-256), rsa.pem (2048 bits) and ed.pem, each with its public key in
# *.pub.pem.
set -e
dir=$1
[ -n "$dir" ] || { echo "usage: $0 <directory>" >&2; exit 2; }
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
L="-provider legacy -provider default"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem
openssl genpkey -algorithm ED25519 -out ed.pem
openssl genpkey -algorithm X25519 -out x.pem
for k in ec rsa ed; do openssl pkey -in $k.pem -pubout -out $k.pub.pem; done
openssl rsa -in rsa.pem -traditional -out rsa-pkcs1.pem
openssl ec -in ec.pem -out ec-sec1.pem
openssl req -x509 -new -key ec.pem -subj /CN=test -days 1 -out cert.pem
openssl req -new -key ec.pem -subj /CN=test -out csr.pem
sed 's/CERTIFICATE REQUEST/NEW CERTIFICATE REQUEST/' csr.pem > csr-new.pem
for c in aes-128-cbc aes-192-cbc aes-256-cbc des-ede3-cbc des-cbc; do
  for prf in hmacWithSHA1 hmacWithSHA256 hmacWithSHA512; do
    openssl pkcs8 -topk8 -in ec.pem -v2 $c -v2prf $prf -passout "pass:s3cret pass" $L -out p8-$c-$prf.pem
  done
done
openssl pkcs8 -topk8 -in ec.pem -v1 PBE-SHA1-3DES -passout "pass:s3cret pass" -out p8-pbes1.pem
for c in aes128 aes192 aes256 des3 des; do
  openssl ec -in ec.pem -$c -passout "pass:s3cret pass" $L -out legacy-ec-$c.pem 2>/dev/null
done
openssl rsa -in rsa.pem -traditional -aes256 -passout "pass:s3cret pass" -out legacy-rsa-aes256.pem
for t in ed25519 ecdsa rsa; do
  ssh-keygen -q -t $t -N '' -C plain -f ssh-$t
  ssh-keygen -q -t $t -N 's3cret pass' -C protected -f ssh-$t-pass
done
# Last: the tests take this file as the sign that every key is there.
touch complete
