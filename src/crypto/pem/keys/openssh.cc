// ParseOpenSSHPrivateKey: the "openssh-key-v1" format, unencrypted or with
// bcrypt_pbkdf and aes256-ctr (OpenSSH's PROTOCOL.key).
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "crypto/key/build.h"
#include "crypto/sshutil/wire.h"
#include "ossl/error.h"
#include "ossl/handles.h"
#include "crypto/pem/keys/bcrypt_pbkdf.h"
#include "crypto/pem/keys/decrypt.h"
#include "crypto/pem/keys/keys.h"
#include "crypto/pem/keys/limits.h"
#include "crypto/pem/pem.h"

namespace trel::crypto::pem {
namespace {

using base::Error;
using base::Result;
using crypto::sshutil::WireReader;

// The explicit length keeps the terminating NUL, which is part of the magic: 14 characters plus
// one. Built from the literal alone, the view would stop at the NUL and the header would be read
// one byte too early.
constexpr std::string_view kMagic("openssh-key-v1\0", 15);

// The strings are views and own nothing, so the buffer given to ReadHeader must outlive the
// struct. ParseOpenSSHPrivateKey keeps `body` alive for that reason.
struct Header {
  std::string_view cipher, kdf, kdf_opts, pub, priv_block;
  uint32_t num_keys = 0;
};

// The reads run left to right in wire order and stop at the first failure, so reordering them
// would assign fields wrongly. The key count is only stored here; ReadEncrypted and
// ReadUnencrypted refuse anything but 1.
Result<Header> ReadHeader(std::string_view body) {
  WireReader r(body);
  Header h;
  if (!r.ReadString(&h.cipher) || !r.ReadString(&h.kdf) || !r.ReadString(&h.kdf_opts) ||
      !r.ReadUint32(&h.num_keys) || !r.ReadString(&h.pub) || !r.ReadString(&h.priv_block)) {
    return Error("ssh: short read");
  }
  if (!r.empty()) return Error("ssh: junk at end of data");
  return h;
}

// Null means that the type is not one of these ECDSA types. ReadPrivateBlock uses the result both
// as the branch condition and as the curve name.
const char* CurveOf(std::string_view type) {
  if (type == "ecdsa-sha2-nistp256") return "P-256";
  if (type == "ecdsa-sha2-nistp384") return "P-384";
  if (type == "ecdsa-sha2-nistp521") return "P-521";
  return nullptr;
}

// The unencrypted private block: two equal check integers, one key, its
// comment, then padding 1, 2, 3, ...
// A mismatch of the check integers of a decrypted block means a wrong
// passphrase.
Result<crypto::PrivateKeyPtr> ReadPrivateBlock(std::string_view block, bool decrypted) {
  WireReader r(block);
  uint32_t check1, check2;
  std::string_view type;
  if (!r.ReadUint32(&check1) || !r.ReadUint32(&check2)) return Error("ssh: short read");
  if (check1 != check2) {
    // In a block that was never encrypted no password can be at fault, so only a decrypted one
    // reports an incorrect password.
    if (decrypted) return IncorrectPasswordError();
    return Error("ssh: malformed OpenSSH key: check integers differ");
  }
  if (!r.ReadString(&type)) return Error("ssh: short read");
  crypto::PrivateKeyPtr key;
  if (type == "ssh-ed25519") {
    std::string_view pub, priv;
    if (!r.ReadString(&pub) || !r.ReadString(&priv)) return Error("ssh: short read");
    if (pub.size() != 32 || priv.size() != 64) return Error("ssh: malformed Ed25519 key");
    // The 64-byte private field is the 32-byte seed followed by the 32-byte public key; only the
    // seed goes into building the key.
    auto k = crypto::EvpPrivateKey::Ed25519FromSeed(priv.substr(0, 32));
    if (!k.ok()) return k.error();
    auto raw = (*k)->Public();
    auto ours = crypto::Ed25519PublicKeyFromBytes(pub);
    // The public key is stated twice, in `pub` and in the second half of `priv`. Both have to
    // agree with the one derived from the seed, or the file contradicts itself.
    if (!ours.ok() || !raw->Equal(**ours) || priv.substr(32) != pub) {
      return Error("ssh: malformed Ed25519 key: public key does not match");
    }
    key = *k;
  } else if (const char* curve = CurveOf(type)) {
    std::string_view id, point, d;
    if (!r.ReadString(&id) || !r.ReadString(&point) || !r.ReadMpint(&d))
      return Error("ssh: short read");
    auto k = crypto::EcPrivateKeyFromParts(curve, point, d);
    if (!k.ok()) return k.error();
    key = *k;
  } else if (type == "ssh-rsa") {
    std::string_view n, e, d, iqmp, p, q;
    // On the wire `iqmp` comes before `p` and `q`, while RsaPrivateKeyFromParts takes it last.
    // Keep the two orders apart when editing.
    if (!r.ReadMpint(&n) || !r.ReadMpint(&e) || !r.ReadMpint(&d) || !r.ReadMpint(&iqmp) ||
        !r.ReadMpint(&p) || !r.ReadMpint(&q)) {
      return Error("ssh: short read");
    }
    auto k = crypto::RsaPrivateKeyFromParts(n, e, d, p, q, iqmp);
    if (!k.ok()) return k.error();
    key = *k;
  } else {
    return Error(fmt::format("ssh: unhandled key type {}", type));
  }
  std::string_view comment;
  if (!r.ReadString(&comment)) return Error("ssh: short read");
  std::string_view pad = r.rest();
  // Three bytes left over must be 1, 2, 3, and no padding at all passes. The cast keeps bytes
  // above 127 from turning negative in the comparison. Padding of 256 bytes or more fails, since
  // no byte can equal 256.
  for (size_t i = 0; i < pad.size(); ++i) {
    if (static_cast<uint8_t>(pad[i]) != i + 1) return Error("ssh: padding not as expected");
  }
  return key;
}

// bcrypt_pbkdf gives the aes256-ctr key and IV; the private block is
// decrypted into a wiped buffer and read like an unencrypted one.
Result<crypto::PrivateKeyPtr> ReadEncrypted(const Header& h, const crypto::SecretBytes& password) {
  if (h.kdf != "bcrypt" || h.cipher != "aes256-ctr") {
    return Error(
        fmt::format("ssh: unsupported key encryption: cipher {}, kdf {}", h.cipher, h.kdf));
  }
  if (h.num_keys != 1) return Error("ssh: multi-key files are not supported");
  WireReader r(h.kdf_opts);
  std::string_view salt;
  uint32_t rounds;
  // The options hold exactly a salt and a round count; leftover bytes or an empty salt count as
  // malformed.
  if (!r.ReadString(&salt) || !r.ReadUint32(&rounds) || !r.empty() || salt.empty()) {
    return Error("ssh: malformed bcrypt options");
  }
  // The count comes from the file, so it is bounded before BcryptPbkdf spends any time on it.
  if (rounds == 0 || rounds > kMaxBcryptRounds) {
    return Error(fmt::format("ssh: bcrypt rounds {} out of range", rounds));
  }
  // Counter mode would accept any length, but the format pads the block to the cipher's 16 bytes,
  // so another length means a damaged file.
  if (h.priv_block.empty() || h.priv_block.size() % 16 != 0) {
    return Error("ssh: encrypted private block is not a multiple of the block size");
  }
  // One derivation gives 48 bytes: 0 to 31 are the AES key, 32 to 47 the initial counter block,
  // hence the `+ 32` below.
  auto material = BcryptPbkdf(password.view(), salt, rounds, 32 + 16);
  if (!material.ok()) return material.error();
  ossl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  crypto::SecretBytes plain(h.priv_block.size());
  int n1 = 0, n2 = 0;
  // Counter mode has no padding or tag to check, so a wrong password still decrypts without an
  // error here. It comes to light in the check integers that ReadPrivateBlock compares.
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_ctr(), material->data(), material->data() + 32,
                          nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &n1,
                        reinterpret_cast<const unsigned char*>(h.priv_block.data()),
                        static_cast<int>(h.priv_block.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + n1, &n2) != 1) {
    return ossl::TakeError({.if_empty = "ssh: decryption failed"});
  }
  return ReadPrivateBlock(plain.view(), true);
}

Result<crypto::PrivateKeyPtr> ReadUnencrypted(const Header& h) {
  if (h.num_keys != 1) return Error("ssh: multi-key files are not supported");
  return ReadPrivateBlock(h.priv_block, false);
}

}  // namespace

Result<crypto::PrivateKeyPtr> ParseOpenSSHPrivateKey(std::string_view data,
                                                     const std::vector<Options>& opts) {
  ParseContext ctx;
  // The options run before the data is touched, so that the messages below can use the file name
  // they set.
  for (const Options& o : opts) TREL_RETURN_IF_ERROR(o(ctx));
  // The remainder is not asked for, so data after the first block goes unexamined here. Parse
  // makes that check before it calls this function.
  auto block = DecodePem(data, nullptr);
  if (!block)
    return Error(fmt::format("error decoding {}: not a valid PEM encoded block", ctx.filename));
  // Wiped on release: an unencrypted key's body is key material.
  crypto::SecretBytes body(block->bytes);
  // The decoder's own copy is wiped as soon as `body` holds the bytes; from here on only `body` is
  // used.
  OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
  if (body.size() < kMagic.size() || !body.view().starts_with(kMagic)) {
    return Error("invalid openssh private key format");
  }
  auto h = ReadHeader(body.view().substr(kMagic.size()));
  if (!h.ok()) return Error::Wrap("error unmarshaling private key", h.error());

  // Both names must be "none". A mixed pair, such as cipher "none" with kdf "bcrypt", goes on to
  // ask for a password and is then refused by ReadEncrypted.
  if (h->kdf == "none" && h->cipher == "none") {
    auto key = ReadUnencrypted(*h);
    if (!key.ok()) return Error::Wrap("error parsing private key", key.error());
    return key;
  }
  auto password = ctx.promptPassword();
  if (!password.ok()) return password.error();
  auto key = ReadEncrypted(*h, *password);
  if (!key.ok()) return Error::Wrap("error parsing private key", key.error());
  return key;
}

}  // namespace trel::crypto::pem
