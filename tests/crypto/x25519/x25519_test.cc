#include "crypto/x25519/x25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <xeddsa.h>

#include <cstring>
#include <string>
#include <vector>

namespace trel::crypto::x25519 {
namespace {

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// A source that hands out the given bytes, then fails.
RandomSource Fixed(std::string bytes) {
  auto pos = std::make_shared<size_t>(0);
  return [bytes, pos](std::span<uint8_t> out) -> base::Status {
    if (*pos + out.size() > bytes.size()) return base::Error("fixed source exhausted");
    std::memcpy(out.data(), bytes.data() + *pos, out.size());
    *pos += out.size();
    return base::Status::Ok();
  };
}

bool Ed25519Verify(std::string_view pub, std::string_view sig, std::string_view msg) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub.data()), 32);
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// RFC 7748 section 6.1 (Alice's key pair) and section 5.2 (one X25519 step).
const std::string kAlicePriv =
    Bytes({0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
           0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
           0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a});
const char* kAlicePubHex = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(X25519Keys, PublicAndSharedKeysMatchRfc7748) {
  auto alice = PrivateKey::FromBytes(kAlicePriv);
  ASSERT_TRUE(alice.ok());
  EXPECT_EQ(Hex((*(*alice)->PublicKey())->bytes()), kAlicePubHex);
  auto k = PrivateKey::FromBytes(
      FromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"));
  auto shared =
      (*k)->SharedKey(FromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(Hex(shared->view()),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  // Both sides agree.
  auto b = GenerateKey(SystemRandom());
  auto ab = (*alice)->SharedKey(b->public_key->bytes());
  auto ba = b->private_key->SharedKey((*(*alice)->PublicKey())->bytes());
  EXPECT_TRUE(ab.ok() && ba.ok() && *ab == *ba);
}

TEST(X25519Keys, SharedKeyRefusesLowOrderAndBadLengths) {
  auto alice = PrivateKey::FromBytes(kAlicePriv);
  ASSERT_TRUE(alice.ok());
  EXPECT_FALSE((*alice)->SharedKey(std::string(32, '\0')).ok());  // the all-zero result
  EXPECT_EQ((*alice)->SharedKey(std::string(31, 'a')).error().Text(),
            "x25519: bad peer public key length: 31");
}

TEST(X25519Keys, GenerateKeyReadsExactly32BytesAndPassesSourceErrors) {
  auto pair = GenerateKey(Fixed(kAlicePriv));
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->private_key->bytes().view(), kAlicePriv);
  EXPECT_EQ(Hex(pair->public_key->bytes()), kAlicePubHex);
  auto short_source = GenerateKey(Fixed(std::string(31, 'x')));
  ASSERT_FALSE(short_source.ok());
  EXPECT_EQ(short_source.error().Text(), "fixed source exhausted");
}

TEST(X25519Keys, EqualNeedsSameTypeAndBytes) {
  auto a1 = PrivateKey::FromBytes(kAlicePriv);
  auto a2 = PrivateKey::FromBytes(kAlicePriv);
  auto b = PrivateKey::FromBytes(std::string(32, 0x5d));
  EXPECT_TRUE((*a1)->Equal(**a2));
  EXPECT_FALSE((*a1)->Equal(**b));
  EXPECT_TRUE((*a1)->Public()->Equal(*(*a2)->Public()));
  EXPECT_FALSE((*a1)->Public()->Equal(*(*b)->Public()));
  EXPECT_EQ((*a1)->TypeName(), "x25519 private key");
  EXPECT_EQ((*a1)->Public()->TypeName(), "x25519 public key");
}

TEST(XEdDSA, SignatureVerifiesUnderOpenSslEd25519WithTheConvertedKey) {
  for (int i = 0; i < 16; ++i) {
    auto pair = GenerateKey(SystemRandom());
    ASSERT_TRUE(pair.ok());
    auto ed = pair->public_key->ToEd25519();
    ASSERT_TRUE(ed.ok());
    std::string msg = "message " + std::to_string(i);
    auto s1 = pair->private_key->Sign(msg, SignerOpts{});
    auto s2 = pair->private_key->Sign(msg, SignerOpts{});
    ASSERT_TRUE(s1.ok() && s2.ok());
    EXPECT_EQ(s1->size(), 64u);
    EXPECT_NE(*s1, *s2);  // fresh Z each time
    EXPECT_TRUE(Ed25519Verify(*ed, *s1, msg));
    EXPECT_TRUE(Ed25519Verify(*ed, *s2, msg));
    EXPECT_FALSE(Ed25519Verify(*ed, *s1, msg + "!"));
  }
}

// libxeddsa signs with the scalar it is given. XEdDSA's calculate_key_pair
// takes a = k mod L or -k mod L; libxeddsa's priv_force_sign returns -k mod L
// when the sign bit must flip (reduced, the same bytes as ours) but the
// clamped k unreduced otherwise, and those bytes enter the nonce hash. So:
// with the reduced scalar both sign the same bytes; with libxeddsa's own
// forced scalar, the flipped keys match byte for byte and the others still
// verify under the same converted key.
TEST(XEdDSA, FixedZMatchesLibxeddsaByteForByte) {
  ASSERT_GE(xeddsa_init(), 0);
  std::string z(64, '\0');
  for (int i = 0; i < 64; ++i) z[i] = static_cast<char>(i * 7 + 3);
  int flipped = 0, unflipped = 0;
  for (int i = 0; i < 40; ++i) {
    std::string priv(32, '\0');
    ASSERT_TRUE(
        SystemRandom()(std::span<uint8_t>(reinterpret_cast<uint8_t*>(priv.data()), 32)).ok());
    std::string msg(static_cast<size_t>(i * 5), 'm');
    auto ours = Sign(Fixed(z), priv, msg);
    ASSERT_TRUE(ours.ok());
    auto U8 = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };

    uint8_t forced[32], wide[64] = {0}, reduced[32], theirs[64];
    priv_force_sign(forced, U8(priv), false);
    std::memcpy(wide, forced, 32);
    crypto_core_ed25519_scalar_reduce(reduced, wide);
    ed25519_priv_sign(theirs, reduced, U8(msg), static_cast<uint32_t>(msg.size()), U8(z));
    EXPECT_EQ(Hex(*ours), Hex(std::string_view(reinterpret_cast<char*>(theirs), 64))) << i;

    ed25519_priv_sign(theirs, forced, U8(msg), static_cast<uint32_t>(msg.size()), U8(z));
    std::string_view their_sig(reinterpret_cast<char*>(theirs), 64);
    auto key = PrivateKey::FromBytes(priv);
    auto ed = (*(*key)->PublicKey())->ToEd25519();
    ASSERT_TRUE(ed.ok());
    if (std::memcmp(forced, reduced, 32) == 0) {
      ++flipped;
      EXPECT_EQ(Hex(*ours), Hex(their_sig)) << i;
    } else {
      ++unflipped;
      EXPECT_TRUE(Ed25519Verify(*ed, their_sig, msg)) << i;
    }

    uint8_t their_ed[32];
    curve25519_pub_to_ed25519_pub(their_ed, U8(std::string((*(*key)->PublicKey())->bytes())),
                                  false);
    EXPECT_EQ(Hex(*ed), Hex(std::string_view(reinterpret_cast<char*>(their_ed), 32)));
  }
  EXPECT_GT(flipped, 0);
  EXPECT_GT(unflipped, 0);
}

TEST(XEdDSA, Errors) {
  auto key = PrivateKey::FromBytes(kAlicePriv);
  SignerOpts sha256{Hash::kSHA256};
  EXPECT_EQ((*key)->Sign("digest", sha256).error().Text(), "x25519: cannot sign hashed message");
  EXPECT_EQ(Sign(SystemRandom(), std::string(31, 'k'), "m").error().Text(),
            "x25519: bad private key length: 31");
  // A short random source: its error unchanged.
  EXPECT_EQ(Sign(Fixed(std::string(63, 'z')), kAlicePriv, "m").error().Text(),
            "fixed source exhausted");
  EXPECT_EQ(PublicKey::FromBytes("short").error().Text(), "x25519: bad public key length: 5");
}

TEST(XEdDSA, ToEd25519RefusesPointsOffTheCurve) {
  // Count the u values 0..63 whose converted y decodes; the others must fail
  // rather than return an invalid key. About half of all y have an x.
  int ok = 0, bad = 0;
  for (int u = 0; u < 64; ++u) {
    std::string bytes(32, '\0');
    bytes[0] = static_cast<char>(u);
    auto pub = PublicKey::FromBytes(bytes);
    auto ed = (*pub)->ToEd25519();
    if (ed.ok()) {
      ++ok;
      // Every accepted encoding is a valid Ed25519 public key for OpenSSL.
      EVP_PKEY* k = EVP_PKEY_new_raw_public_key(
          EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(ed->data()), 32);
      EXPECT_NE(k, nullptr);
      EVP_PKEY_free(k);
    } else {
      ++bad;
      EXPECT_EQ(ed.error().Text(), "x25519: invalid public key: not on the curve");
    }
  }
  EXPECT_GT(ok, 0);
  EXPECT_GT(bad, 0);
}

}  // namespace
}  // namespace trel::crypto::x25519
