/*
 * Derives key bytes from a password and salt with a deliberately slow hash. BcryptPbkdf hashes
 * both with SHA-512 and calls BcryptHash once per round and output block; that function keys a
 * private copy of the Blowfish state through Expand, which in turn runs Encipher over the whole
 * state. The starting state is shared, computed on first use by PiState and read-only from then
 * on. If that computation failed, its ok flag makes BcryptPbkdf refuse each request.
 */
#include "crypto/pem/keys/bcrypt_pbkdf.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>

namespace trel::crypto::pem {
namespace {

constexpr int kWords = 18 + 4 * 256;

struct BlowfishState {
  uint32_t P[18];
  uint32_t S[4][256];
};

// The fractional hexadecimal digits of pi, 32 bits a word: the P-array,
// then the four S-boxes. Computed with Machin's formula,
// pi = 16 atan(1/5) - 4 atan(1/239), in fixed point with guard bits.
struct PiState {
  BlowfishState state{};
  bool ok = false;

  // Sets sum to scale * atan(1/x) from the series 1/x - 1/(3x^3) + 1/(5x^5) - ..., using integer
  // division only. BN_div_word returns the remainder, and all ones on failure, which is what the
  // comparisons test.
  static bool AtanInv(BIGNUM* sum, BN_ULONG x, const BIGNUM* scale) {
    BIGNUM* term = BN_dup(scale);
    BIGNUM* t = BN_new();
    bool ok = term && t && BN_div_word(term, x) != static_cast<BN_ULONG>(-1) && BN_copy(sum, term);
    const BN_ULONG x2 = x * x;
    // At step k, term is scale / x^(2k+1). It shrinks by x^2 each time, so the loop ends when it
    // reaches zero, after about 7,200 steps for x = 5.
    for (BN_ULONG k = 1; ok && !BN_is_zero(term); ++k) {
      ok = BN_div_word(term, x2) != static_cast<BN_ULONG>(-1) && BN_copy(t, term) &&
           BN_div_word(t, 2 * k + 1) != static_cast<BN_ULONG>(-1) &&
           ((k & 1) ? BN_sub(sum, sum, t) : BN_add(sum, sum, t));
    }
    BN_free(term);
    BN_free(t);
    return ok;
  }

  PiState() {
    // Each truncating division loses less than one unit in the last place; 64 spare low bits keep
    // the sum of these losses away from the digits that are used.
    constexpr int kGuard = 64;
    constexpr int kBits = 32 * kWords + kGuard;
    BIGNUM *scale = BN_new(), *a = BN_new(), *b = BN_new(), *pi = BN_new();
    // The mask removes the integer part, 3, and the shift drops the guard bits, leaving 32 * 1042
    // bits of fraction.
    ok = scale && a && b && pi && BN_set_bit(scale, kBits) && AtanInv(a, 5, scale) &&
         AtanInv(b, 239, scale) && BN_mul_word(a, 16) && BN_mul_word(b, 4) && BN_sub(pi, a, b) &&
         BN_mask_bits(pi, kBits) && BN_rshift(pi, pi, kGuard);  // the fraction's first words
    std::array<unsigned char, 4 * kWords> bytes{};
    // Padding to the full width keeps leading zero bytes, without which the words would shift.
    ok = ok && BN_bn2binpad(pi, bytes.data(), static_cast<int>(bytes.size())) ==
                   static_cast<int>(bytes.size());
    BN_free(scale);
    BN_free(a);
    BN_free(b);
    BN_free(pi);
    if (!ok) return;
    uint32_t* words = &state.P[0];
    for (int i = 0; i < kWords; ++i) {
      uint32_t w = (uint32_t{bytes[4 * i]} << 24) | (uint32_t{bytes[4 * i + 1]} << 16) |
                   (uint32_t{bytes[4 * i + 2]} << 8) | bytes[4 * i + 3];
      if (i < 18) {
        state.P[i] = w;
      } else {
        // Word 18 is S[0][0], word 274 is S[1][0], and the last, word 1041, is S[3][255].
        state.S[(i - 18) / 256][(i - 18) % 256] = w;
      }
    }
    (void)words;
  }
};

const PiState& Pi() {
  // Initialised once even under concurrent first calls, and never destroyed, so it stays usable
  // during process exit.
  static const PiState* pi = new PiState();
  return *pi;
}

inline uint32_t F(const BlowfishState& c, uint32_t x) {
  return ((c.S[0][x >> 24] + c.S[1][(x >> 16) & 0xff]) ^ c.S[2][(x >> 8) & 0xff]) +
         c.S[3][x & 0xff];
}

void Encipher(const BlowfishState& c, uint32_t* xl, uint32_t* xr) {
  uint32_t l = *xl, r = *xr;
  l ^= c.P[0];
  // Two of the sixteen rounds per pass, with the roles of the halves alternating instead of being
  // swapped. P[1] to P[16] are used here and P[17] after the loop; the halves are then stored
  // crosswise.
  for (int i = 1; i <= 16; i += 2) {
    r ^= F(c, l) ^ c.P[i];
    l ^= F(c, r) ^ c.P[i + 1];
  }
  r ^= c.P[17];
  *xl = r;
  *xr = l;
}

// Four bytes, big-endian, cycling through `data`.
uint32_t StreamWord(const uint8_t* data, size_t len, size_t* j) {
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) {
    // The position lives with the caller, so successive calls continue the stream. The length must
    // not be zero, since a byte is read right after the wrap.
    if (*j >= len) *j = 0;
    w = (w << 8) | data[(*j)++];
  }
  return w;
}

// The expensive key schedule: the key into the P-array, then the whole
// state re-encrypted, mixing in `data` when given.
void Expand(BlowfishState& c, const uint8_t* data, size_t data_len, const uint8_t* key,
            size_t key_len) {
  size_t j = 0;
  // The 18 words take 72 bytes, so a 64-byte key wraps and its first 8 bytes also go into P[16]
  // and P[17].
  for (uint32_t& p : c.P) p ^= StreamWord(key, key_len, &j);
  j = 0;
  uint32_t l = 0, r = 0;
  // l and r carry over from one pair to the next, and each encryption already uses the entries
  // replaced before it, so the order of the 521 steps is part of the result.
  auto next = [&](uint32_t* a, uint32_t* b) {
    if (data) {
      l ^= StreamWord(data, data_len, &j);
      r ^= StreamWord(data, data_len, &j);
    }
    Encipher(c, &l, &r);
    *a = l;
    *b = r;
  };
  for (int i = 0; i < 18; i += 2) next(&c.P[i], &c.P[i + 1]);
  for (auto& box : c.S) {
    for (int k = 0; k < 256; k += 2) next(&box[k], &box[k + 1]);
  }
}

constexpr size_t kHashSize = 32;

// bcrypt_hash: Blowfish keyed from both SHA-512 values, then 64
// encryptions of a fixed text; output words little-endian.
void BcryptHash(const uint8_t sha2pass[64], const uint8_t sha2salt[64], uint8_t out[kHashSize]) {
  static const char kText[] = "OxychromaticBlowfishSwatDynamite";
  // A copy, because Expand overwrites the state and the shared one must stay intact for later
  // calls.
  BlowfishState c = Pi().state;
  Expand(c, sha2salt, 64, sha2pass, 64);
  for (int i = 0; i < 64; ++i) {
    Expand(c, nullptr, 0, sha2salt, 64);
    Expand(c, nullptr, 0, sha2pass, 64);
  }
  uint32_t cdata[8];
  size_t j = 0;
  for (uint32_t& w : cdata) w = StreamWord(reinterpret_cast<const uint8_t*>(kText), 32, &j);
  for (int i = 0; i < 64; ++i) {
    for (int b = 0; b < 8; b += 2) Encipher(c, &cdata[b], &cdata[b + 1]);
  }
  for (int i = 0; i < 8; ++i) {
    out[4 * i + 3] = static_cast<uint8_t>(cdata[i] >> 24);
    out[4 * i + 2] = static_cast<uint8_t>(cdata[i] >> 16);
    out[4 * i + 1] = static_cast<uint8_t>(cdata[i] >> 8);
    out[4 * i + 0] = static_cast<uint8_t>(cdata[i]);
  }
  OPENSSL_cleanse(&c, sizeof c);
  OPENSSL_cleanse(cdata, sizeof cdata);
}

}  // namespace

uint32_t BlowfishInitialP(int i) { return Pi().state.P[i]; }
uint32_t BlowfishInitialS(int box, int i) { return Pi().state.S[box][i]; }

base::Result<crypto::SecretBytes> BcryptPbkdf(std::string_view password, std::string_view salt,
                                              uint32_t rounds, size_t key_len) {
  if (rounds < 1 || salt.empty() || key_len == 0 || key_len > kHashSize * kHashSize ||
      salt.size() > (1u << 20) || !Pi().ok) {
    return base::Error("bcrypt_pbkdf: invalid parameters");
  }
  // The key is filled in stride interleaved passes of at most 32 bytes. For key_len 48, stride is
  // 2 and amt is 24: block 1 fills bytes 0, 2, ... 46 and block 2 fills 1, 3, ... 47.
  const size_t stride = (key_len + kHashSize - 1) / kHashSize;
  size_t amt = (key_len + stride - 1) / stride;

  uint8_t sha2pass[64], sha2salt[64], tmp[kHashSize], out[kHashSize];
  SHA512(reinterpret_cast<const unsigned char*>(password.data()), password.size(), sha2pass);
  crypto::SecretBytes key(key_len);
  std::string countsalt(salt);
  // Room for the block number, written big-endian and starting at 1, which makes each block's salt
  // hash different.
  countsalt.append(4, '\0');
  size_t remaining = key_len;
  for (uint32_t count = 1; remaining > 0; ++count) {
    countsalt[salt.size() + 0] = static_cast<char>(count >> 24);
    countsalt[salt.size() + 1] = static_cast<char>(count >> 16);
    countsalt[salt.size() + 2] = static_cast<char>(count >> 8);
    countsalt[salt.size() + 3] = static_cast<char>(count);
    SHA512(reinterpret_cast<const unsigned char*>(countsalt.data()), countsalt.size(), sha2salt);
    BcryptHash(sha2pass, sha2salt, tmp);
    std::memcpy(out, tmp, sizeof out);
    // Later rounds use the hash of the previous output as salt, and all outputs are XORed
    // together. With rounds = 1 the first hash is the block.
    for (uint32_t i = 1; i < rounds; ++i) {
      SHA512(tmp, sizeof tmp, sha2salt);
      BcryptHash(sha2pass, sha2salt, tmp);
      for (size_t k = 0; k < sizeof out; ++k) out[k] ^= tmp[k];
    }
    // The output bytes are spread over the key, not concatenated.
    amt = amt < remaining ? amt : remaining;
    size_t i = 0;
    for (; i < amt; ++i) {
      size_t dest = i * stride + (count - 1);
      // A pass can run off the end before amt bytes are placed. For key_len 97, stride is 4 and
      // amt 25, but block 2 stops at i = 24, where dest is 97. That is why remaining drops by i
      // and not by amt.
      if (dest >= key_len) break;
      key.data()[dest] = out[i];
    }
    remaining -= i;
  }
  OPENSSL_cleanse(sha2pass, sizeof sha2pass);
  OPENSSL_cleanse(sha2salt, sizeof sha2salt);
  OPENSSL_cleanse(tmp, sizeof tmp);
  OPENSSL_cleanse(out, sizeof out);
  return key;
}

}  // namespace trel::crypto::pem
