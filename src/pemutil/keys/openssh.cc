// ParseOpenSSHPrivateKey: the "openssh-key-v1" format. Unencrypted keys are
// read here; passphrase-protected ones are decrypted by libssh and read
// again from its unencrypted export.
#include <openssl/crypto.h>

#include <fmt/format.h>

#include "crypto/key/build.h"
#include "crypto/sshutil/wire.h"
#include "pemutil/keys/keys.h"
#include "pemutil/keys/libssh_loader.h"
#include "pemutil/pem.h"

namespace trel::pemutil {
namespace {

using base::Error;
using base::Result;
using crypto::sshutil::WireReader;

// The length is explicit because the magic ends in a NUL: 14 characters and the NUL make 15. Built
// from the literal alone, the view would stop before it.
constexpr std::string_view kMagic("openssh-key-v1\0", 15);
// bcrypt rounds above this would keep a caller busy for minutes on a hostile
// file; ssh-keygen uses 16 unless told otherwise.
constexpr uint32_t kMaxBcryptRounds = 1024;

// The strings are views, so the bytes given to ReadHeader must outlive the Header.
struct Header {
  std::string_view cipher, kdf, kdf_opts, pub, priv_block;
  uint32_t num_keys = 0;
};

// Reads the fields in their wire order from a body whose magic the caller has cut off. The key
// count is read but not judged here; ReadUnencrypted does that.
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

// Null for a type other than these three, which lets ReadPrivateBlock use the call itself as the
// condition of its ECDSA branch.
const char* CurveOf(std::string_view type) {
  if (type == "ecdsa-sha2-nistp256") return "P-256";
  if (type == "ecdsa-sha2-nistp384") return "P-384";
  if (type == "ecdsa-sha2-nistp521") return "P-521";
  return nullptr;
}

// The unencrypted private block: two equal check integers, one key, its
// comment, then padding 1, 2, 3, ...
Result<crypto::PrivateKeyPtr> ReadPrivateBlock(std::string_view block) {
  WireReader r(block);
  uint32_t check1, check2;
  std::string_view type;
  if (!r.ReadUint32(&check1) || !r.ReadUint32(&check2)) return Error("ssh: short read");
  // In an encrypted file, a wrong passphrase would show as two different integers. A block that
  // gets here was stored unencrypted, so a difference means damaged data.
  if (check1 != check2) return Error("ssh: malformed OpenSSH key: check integers differ");
  if (!r.ReadString(&type)) return Error("ssh: short read");
  crypto::PrivateKeyPtr key;
  if (type == "ssh-ed25519") {
    std::string_view pub, priv;
    if (!r.ReadString(&pub) || !r.ReadString(&priv)) return Error("ssh: short read");
    // The 64 private bytes are the 32-byte seed followed by the public key, which the block
    // therefore holds twice.
    if (pub.size() != 32 || priv.size() != 64) return Error("ssh: malformed Ed25519 key");
    auto k = crypto::EvpPrivateKey::Ed25519FromSeed(priv.substr(0, 32));
    if (!k.ok()) return k.error();
    auto raw = (*k)->Public();
    auto ours = crypto::Ed25519PublicKeyFromBytes(pub);
    // The public key is derived again from the seed, and both stored copies must match it: `pub`
    // through Equal, the second half of `priv` by comparison with `pub`.
    if (!ours.ok() || !raw->Equal(**ours) || priv.substr(32) != pub) {
      return Error("ssh: malformed Ed25519 key: public key does not match");
    }
    key = *k;
  } else if (const char* curve = CurveOf(type)) {
    std::string_view id, point, d;
    // The curve was already settled by the key type; `id` is read only to get to the point and the
    // scalar behind it.
    if (!r.ReadString(&id) || !r.ReadString(&point) || !r.ReadMpint(&d)) return Error("ssh: short read");
    auto k = crypto::EcPrivateKeyFromParts(curve, point, d);
    if (!k.ok()) return k.error();
    key = *k;
  } else if (type == "ssh-rsa") {
    std::string_view n, e, d, iqmp, p, q;
    if (!r.ReadMpint(&n) || !r.ReadMpint(&e) || !r.ReadMpint(&d) || !r.ReadMpint(&iqmp) ||
        !r.ReadMpint(&p) || !r.ReadMpint(&q)) {
      return Error("ssh: short read");
    }
    // The wire has iqmp ahead of p and q, while this call takes it last.
    auto k = crypto::RsaPrivateKeyFromParts(n, e, d, p, q, iqmp);
    if (!k.ok()) return k.error();
    key = *k;
  } else {
    return Error(fmt::format("ssh: unhandled key type {}", type));
  }
  std::string_view comment;
  if (!r.ReadString(&comment)) return Error("ssh: short read");
  std::string_view pad = r.rest();
  // Three bytes of padding must be 1, 2, 3; no padding at all passes. A byte cannot equal 256, so
  // more than 255 bytes of padding are refused.
  for (size_t i = 0; i < pad.size(); ++i) {
    if (static_cast<uint8_t>(pad[i]) != i + 1) return Error("ssh: padding not as expected");
  }
  return key;
}

// Accepts bcrypt with aes256-ctr and 1 to 1024 rounds. The decryption itself is left to libssh, so
// this has to run before it: the round count comes from the file and sets how long the key
// derivation takes.
base::Status CheckKdf(const Header& h) {
  if (h.kdf != "bcrypt" || h.cipher != "aes256-ctr") {
    return Error(fmt::format("ssh: unsupported key encryption: cipher {}, kdf {}", h.cipher, h.kdf));
  }
  WireReader r(h.kdf_opts);
  std::string_view salt;
  uint32_t rounds;
  // The salt is read only to reach the rounds, and nothing may follow them.
  if (!r.ReadString(&salt) || !r.ReadUint32(&rounds) || !r.empty()) {
    return Error("ssh: malformed bcrypt options");
  }
  if (rounds == 0 || rounds > kMaxBcryptRounds) {
    return Error(fmt::format("ssh: bcrypt rounds {} out of range", rounds));
  }
  return base::Status::Ok();
}

// Reads the decrypted key libssh exported: OpenSSH again (Ed25519), or a
// plain PEM key.
Result<crypto::PrivateKeyPtr> ReadExport(std::string_view pem);

// Takes the body after the magic, either from the caller's own file or from libssh's export. That
// is why it reads the header itself, even when ParseOpenSSHPrivateKey has just done so.
Result<crypto::PrivateKeyPtr> ReadUnencrypted(std::string_view body) {
  auto h = ReadHeader(body);
  if (!h.ok()) return h.error();
  // This also keeps an export that is still encrypted from being sent through decryption again.
  if (h->cipher != "none" || h->kdf != "none") return Error("ssh: key is still encrypted");
  if (h->num_keys != 1) return Error("ssh: multi-key files are not supported");
  return ReadPrivateBlock(h->priv_block);
}

Result<crypto::PrivateKeyPtr> ReadExport(std::string_view pem) {
  auto block = DecodePem(pem, nullptr);
  if (!block) return Error("ssh: cannot read the decrypted key");
  // SecretBytes must have its own copy before the decoded string is wiped. The block's type is a
  // separate string and stays usable below.
  crypto::SecretBytes bytes(block->bytes);
  OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
  if (block->type == "OPENSSH PRIVATE KEY") {
    std::string_view b = bytes.view();
    if (!b.starts_with(kMagic)) return Error("ssh: cannot read the decrypted key");
    return ReadUnencrypted(b.substr(kMagic.size()));
  }
  // Parse does its own PEM decoding, so it gets the text and not the decoded bytes.
  auto obj = Parse(pem);
  if (!obj.ok()) return obj.error();
  // Parse returns a more general object; the cast gives null for one that is not a private key.
  auto key = std::dynamic_pointer_cast<const crypto::PrivateKey>(*obj);
  if (!key) return Error("ssh: the decrypted key is not a private key");
  return key;
}

}  // namespace

Result<crypto::PrivateKeyPtr> ParseOpenSSHPrivateKey(std::string_view data,
                                                     const std::vector<Options>& opts) {
  ParseContext ctx;
  // Applied before decoding, because the error text just below already uses ctx.filename.
  for (const Options& o : opts) TREL_RETURN_IF_ERROR(o(ctx));
  auto block = DecodePem(data, nullptr);
  if (!block) return Error(fmt::format("error decoding {}: not a valid PEM encoded block", ctx.filename));
  // Wiped on release: an unencrypted key's body is key material.
  crypto::SecretBytes body(block->bytes);
  OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
  if (body.size() < kMagic.size() || !body.view().starts_with(kMagic)) {
    return Error("invalid openssh private key format");
  }
  // The header's views point into `body`, which stays alive until this function returns.
  auto h = ReadHeader(body.view().substr(kMagic.size()));
  if (!h.ok()) return Error::Wrap("error unmarshaling private key", h.error());

  if (h->kdf == "none" && h->cipher == "none") {
    auto key = ReadUnencrypted(body.view().substr(kMagic.size()));
    if (!key.ok()) return Error::Wrap("error parsing private key", key.error());
    return key;
  }
  // The password comes before the KDF check, so a failed prompt is reported first, and without the
  // "error parsing private key" prefix.
  auto password = ctx.promptPassword();
  if (!password.ok()) return password.error();
  if (auto st = CheckKdf(*h); !st.ok()) return Error::Wrap("error parsing private key", st.error());
  // libssh gets the caller's whole PEM text, not the decoded body.
  auto plain = LibsshDecryptOpenSSH(data, *password);
  if (!plain.ok()) return Error::Wrap("error parsing private key", plain.error());
  auto key = ReadExport(plain->view());
  if (!key.ok()) return Error::Wrap("error parsing private key", key.error());
  return key;
}

}  // namespace trel::pemutil
