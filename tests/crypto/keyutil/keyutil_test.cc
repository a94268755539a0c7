/*
 * Checks key generation, signing, decryption, key extraction and the PKCS #8 round trip.
 * Signatures made by the toolkit are verified by calling OpenSSL directly, and ciphertexts made by
 * OpenSSL are decrypted by the toolkit, so neither direction is tested against itself. Generated
 * keys differ from run to run, so the tests compare behaviour, type names and error texts rather
 * than fixed key bytes.
 */
#include "crypto/keyutil/keyutil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>

#include "crypto/key/build.h"
#include "crypto/sshutil/sshutil.h"
#include "crypto/x25519/x25519.h"

namespace trel::crypto::keyutil {
namespace {

struct GenCase {
  const char* kty;
  const char* crv;
  int size;
  const char* type_name;  // empty: an error is expected
  const char* error;
};

// Key types and curve names are matched with case, so p-256, ed25519 and ec are errors. RSA has no
// default size: 0 is refused with the same text as 2047, one bit under the minimum.
TEST(GenerateSigner, KeyTypesCurvesAndSizes) {
  const GenCase cases[] = {
      {"EC", "P-256", 0, "ecdsa private key", ""},
      {"EC", "P-384", 0, "ecdsa private key", ""},
      {"EC", "P-521", 0, "ecdsa private key", ""},
      {"EC", "", 0, "", "invalid value for argument crv (crv: '')"},
      {"EC", "p-256", 0, "", "invalid value for argument crv (crv: 'p-256')"},
      {"RSA", "", 2047, "", "the size of the RSA key should be at least 2048 bits"},
      {"RSA", "", 0, "", "the size of the RSA key should be at least 2048 bits"},
      {"RSA", "", 2048, "rsa private key", ""},
      {"OKP", "Ed25519", 0, "ed25519 private key", ""},
      {"OKP", "X25519", 0, "x25519 private key", ""},
      {"OKP", "ed25519", 0, "",
       "missing or invalid value for argument 'crv'. expected 'Ed25519' or 'X25519', but got "
       "'ed25519'"},
      {"ec", "P-256", 0, "", "unrecognized key type: ec"},
      {"", "", 0, "", "unrecognized key type: "},
  };
  for (const GenCase& c : cases) {
    SCOPED_TRACE(std::string(c.kty) + "/" + c.crv + "/" + std::to_string(c.size));
    auto pair = GenerateKeyPair(c.kty, c.crv, c.size);
    if (*c.type_name == '\0') {
      ASSERT_FALSE(pair.ok());
      EXPECT_EQ(pair.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(pair.ok()) << pair.error().Text();
    EXPECT_EQ(pair->private_key->TypeName(), c.type_name);
    EXPECT_TRUE(pair->public_key->Equal(*pair->private_key->Public()));
    // The cast yields null for a public key of another class, and the curve and size checks are
    // then skipped.
    if (auto evp = std::dynamic_pointer_cast<const EvpPublicKey>(pair->public_key)) {
      if (std::string(c.kty) == "EC") {
        EXPECT_EQ(evp->Curve(), c.crv);
      }
      if (std::string(c.kty) == "RSA") {
        EXPECT_EQ(evp->Bits(), c.size);
      }
    }
  }
}

// Takes a digest that is already computed; md only tells OpenSSL which hash it came from, so that
// length and padding can be checked. A failed step makes ok false and skips the later ones, but
// the context is still freed.
bool Verify(EVP_PKEY* pub, std::string_view digest, std::string_view sig, const EVP_MD* md,
            bool pss = false) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr);
  bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
  if (ok && pss) {
    // The automatic setting reads the salt length from the signature, so the check does not depend
    // on the length the signer chose.
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_AUTO) == 1;
  }
  // EVP_PKEY_verify can return a negative value on error, so the result is compared with 1 and not
  // taken as a truth value.
  ok = ok &&
       EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

TEST(Signer, SignaturesVerifyWithOpenSsl) {
  std::string digest = HashData(Hash::kSHA256, "hello");
  for (const char* kty : {"EC", "RSA"}) {
    // The same arguments serve both types: EC goes by the curve and RSA by the size.
    auto signer = GenerateSigner(kty, "P-256", 2048);
    ASSERT_TRUE(signer.ok());
    auto sig = (*signer)->Sign(digest, SignerOpts{Hash::kSHA256});
    ASSERT_TRUE(sig.ok()) << sig.error().Text();
    EXPECT_TRUE(Verify((*signer)->Public()->evp(), digest, *sig, EVP_sha256())) << kty;
    EXPECT_FALSE(
        Verify((*signer)->Public()->evp(), HashData(Hash::kSHA256, "other"), *sig, EVP_sha256()));
    // SHA-256 gives 32 bytes, so a 5-byte input cannot be a digest of that kind and is refused.
    EXPECT_EQ((*signer)->Sign("short", SignerOpts{Hash::kSHA256}).error().Text(),
              "digest length does not match the hash");
  }
  auto rsa = GenerateSigner("RSA", "", 2048);
  auto pss = (*rsa)->Sign(digest, SignerOpts{Hash::kSHA256, true});
  ASSERT_TRUE(pss.ok());
  EXPECT_TRUE(Verify((*rsa)->Public()->evp(), digest, *pss, EVP_sha256(), true));

  auto ed = GenerateSigner("OKP", "Ed25519", 0);
  // Ed25519 hashes internally, so the signer gets the message itself and no hash in its options.
  auto edsig = (*ed)->Sign("whole message", SignerOpts{});
  ASSERT_TRUE(edsig.ok());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The digest argument is null for the same reason, and the one-shot call below takes the whole
  // message, 13 bytes long.
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, (*ed)->Public()->evp()), 1);
  EXPECT_EQ(
      EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(edsig->data()), edsig->size(),
                       reinterpret_cast<const unsigned char*>("whole message"), 13),
      1);
  EVP_MD_CTX_free(md);
  EXPECT_EQ((*ed)->Sign(digest, SignerOpts{Hash::kSHA256}).error().Text(),
            "ed25519: cannot sign hashed message");
}

TEST(Decrypter, RsaOaepAndPkcs1RoundTrip) {
  auto pair = GenerateKeyPair("RSA", "", 2048);
  auto dec = std::dynamic_pointer_cast<const Decrypter>(pair->private_key);
  ASSERT_TRUE(dec);
  for (bool oaep : {false, true}) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pair->public_key->evp(), nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    if (oaep) {
      // SHA-256 is set for both the label hash and the mask function because the decryption below
      // names no hash and must agree with these by default.
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
    } else {
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    }
    // An RSA ciphertext is as long as the modulus: 2048 bits are 256 bytes.
    unsigned char out[256];
    size_t len = sizeof out;
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, out, &len, reinterpret_cast<const unsigned char*>("secret"), 6),
              1);
    EVP_PKEY_CTX_free(ctx);
    DecrypterOpts opts;
    opts.oaep = oaep;
    auto plain = dec->Decrypt(std::string_view(reinterpret_cast<char*>(out), len), opts);
    ASSERT_TRUE(plain.ok()) << plain.error().Text();
    EXPECT_EQ(plain->view(), "secret");
  }
  auto ec = GenerateKeyPair("EC", "P-256", 0);
  // EC keys have the Decrypter interface too, so the cast succeeds and the refusal comes from
  // Decrypt itself.
  auto ecdec = std::dynamic_pointer_cast<const Decrypter>(ec->private_key);
  EXPECT_EQ(ecdec->Decrypt("x", DecrypterOpts{}).error().Text(),
            "ecdsa private key cannot decrypt");
}

TEST(ExtractKey, KeysPassCertifiedAndConvertedKeysAreExtracted) {
  auto ed = GenerateKeyPair("OKP", "Ed25519", 0);
  auto x = GenerateKeyPair("OKP", "X25519", 0);
  auto sym = std::make_shared<const SymmetricKey>(SecretBytes("0123456789abcdef"));
  for (ObjectPtr o : {ObjectPtr(ed->public_key), ObjectPtr(ed->private_key),
                      ObjectPtr(x->public_key), ObjectPtr(x->private_key), ObjectPtr(sym)}) {
    auto k = ExtractKey(o);
    ASSERT_TRUE(k.ok());
    // Comparing addresses shows that the very same object comes back and not a copy.
    EXPECT_EQ(k->get(), o.get());
  }
  // OpenSSL's own X25519 form and DSA keys are not toolkit keys.
  EVP_PKEY* xk = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  auto ossl_x = EvpPrivateKey::Adopt(xk);
  ASSERT_TRUE(ossl_x.ok());
  EXPECT_EQ(ExtractKey(*ossl_x).error().Text(),
            "cannot extract the key from type 'ecdh x25519 private key'");
  EXPECT_EQ(ExtractKey(nullptr).error().Text(), "cannot extract the key from type 'nil'");

  // An SSH public key converts; an SSH key in a certificate is extracted.
  std::string raw(32, '\x11');
  auto edpub = Ed25519PublicKeyFromBytes(raw);
  auto ssh = std::make_shared<const sshutil::SshPublicKey>("ssh-ed25519", "", *edpub);
  auto k = ExtractKey(ssh);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->get(), edpub->get());
  // The certificate wraps the SSH key, which in turn wraps edpub; extraction has to go through
  // both layers.
  auto cert = std::make_shared<const sshutil::SshCertificate>("ssh-ed25519-cert-v01@openssh.com",
                                                              "", ssh, 1, "id");
  k = ExtractKey(cert);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->get(), edpub->get());
  auto sk =
      std::make_shared<const sshutil::SshOtherPublicKey>(std::string(sshutil::kSkEd25519), "");
  EXPECT_EQ(ExtractKey(sk).error().Text(),
            "cannot extract the key from type 'ssh security key public key'");
}

TEST(EvpKeys, EqualAndPkcs8RoundTrip) {
  auto a = GenerateKeyPair("EC", "P-256", 0);
  // A second key on the same curve shows that Equal compares key material and not just the type.
  auto b = GenerateKeyPair("EC", "P-256", 0);
  auto evp = std::dynamic_pointer_cast<const EvpPrivateKey>(a->private_key);
  auto der = evp->MarshalPkcs8();
  ASSERT_TRUE(der.ok());
  auto again = EvpPrivateKey::FromPkcs8(der->view());
  ASSERT_TRUE(again.ok());
  // The decoded key is a separate object, so this holds by value and not by address.
  EXPECT_TRUE(a->private_key->Equal(**again));
  EXPECT_FALSE(a->private_key->Equal(*b->private_key));
  EXPECT_FALSE(a->public_key->Equal(*b->public_key));
  EXPECT_EQ(a->public_key->TypeName(), "ecdsa public key");
}

}  // namespace
}  // namespace trel::crypto::keyutil
