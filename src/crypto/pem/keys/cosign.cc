// ParseCosignPrivateKey: the JSON envelope of encrypted cosign keys.
#include <openssl/evp.h>
#include <sodium.h>

#include <fmt/format.h>

#include "base/json.h"
#include "crypto/key/key.h"
#include "ossl/error.h"
#include "crypto/pem/keys/decrypt.h"
#include "crypto/pem/keys/keys.h"
#include "crypto/pem/keys/limits.h"

namespace trel::crypto::pem {
namespace {

using base::Error;
using base::Json;
using base::Result;
using base::Status;

// Standard Base64 with padding, as JSON encoders write byte strings.
Status DecodeBytes(const Json& object, std::string_view key, std::string* out) {
  std::string text;
  TREL_RETURN_IF_ERROR(base::DecodeString(object, key, &text));
  // An upper bound on the decoded size: 44 characters reserve 36 bytes for the 32 they usually
  // hold. The extra 3 cover lengths that are not a multiple of four, and the string is cut to the
  // real length below.
  out->assign(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  // No characters are ignored, and with a null end pointer libsodium fails on anything left after
  // the Base64 text, so line breaks or trailing characters are errors.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out->data()), out->size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Error(fmt::format("illegal base64 data in \"{}\"", key));
  }
  out->resize(len);
  return base::Status::Ok();
}

// An absent member reads as a JSON null, so nested lookups need no pointer checks. The reference
// may point into the object, which therefore has to outlive it.
const Json& Member(const Json& object, std::string_view key) {
  static const Json null;
  const Json* m = base::FindMember(object, key);
  return m ? *m : null;
}

// The salt, nonce and ciphertext hold raw bytes, already decoded from Base64; n, r and p are the
// scrypt cost parameters.
struct Envelope {
  std::string kdf_name, cipher_name, salt, nonce, ciphertext;
  uint64_t n = 0, r = 0, p = 0;
};

// Null passes like an object, which lets a missing section reach the field decoders; an array,
// string or number is a type error.
Status CheckObject(const Json& v, std::string_view key) {
  if (!v.is_object() && !v.is_null()) return base::TypeError(v, key, "object");
  return base::Status::Ok();
}

Result<Envelope> DecodeEnvelope(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc.ok()) return doc.error();
  Envelope e;
  // The order of these steps decides which error is reported when several fields are bad: the
  // containers are checked first, then the fields one by one, stopping at the first failure.
  TREL_RETURN_IF_ERROR(CheckObject(*doc, "envelope"));
  const Json& kdf = Member(*doc, "kdf");
  const Json& cipher = Member(*doc, "cipher");
  TREL_RETURN_IF_ERROR(CheckObject(kdf, "kdf"));
  TREL_RETURN_IF_ERROR(CheckObject(cipher, "cipher"));
  const Json& params = Member(kdf, "params");
  TREL_RETURN_IF_ERROR(CheckObject(params, "params"));
  TREL_RETURN_IF_ERROR(base::DecodeString(kdf, "name", &e.kdf_name));
  TREL_RETURN_IF_ERROR(DecodeBytes(kdf, "salt", &e.salt));
  // The limits here only reject values too large for the field; whether the three make a usable
  // scrypt setting is left to EVP_PBE_scrypt.
  TREL_RETURN_IF_ERROR(base::DecodeUint64(params, "N", UINT64_MAX, &e.n));
  TREL_RETURN_IF_ERROR(base::DecodeUint64(params, "r", UINT32_MAX, &e.r));
  TREL_RETURN_IF_ERROR(base::DecodeUint64(params, "p", UINT32_MAX, &e.p));
  TREL_RETURN_IF_ERROR(base::DecodeString(cipher, "name", &e.cipher_name));
  TREL_RETURN_IF_ERROR(DecodeBytes(cipher, "nonce", &e.nonce));
  TREL_RETURN_IF_ERROR(DecodeBytes(*doc, "ciphertext", &e.ciphertext));
  return e;
}

}  // namespace

Result<crypto::PrivateKeyPtr> ParseCosignPrivateKey(std::string_view envelope,
                                                    std::string_view password) {
  auto env = DecodeEnvelope(envelope);
  if (!env.ok()) return Error::Wrap("error unmarshaling key", env.error());
  // The names and the nonce are checked before the key derivation, so an unsupported envelope is
  // refused without paying for scrypt.
  if (env->kdf_name != "scrypt") {
    return Error(fmt::format("error parsing key: unsupported kdf {}", env->kdf_name));
  }
  if (env->cipher_name != "nacl/secretbox") {
    return Error(fmt::format("error parsing key: unsupported cipher {}", env->cipher_name));
  }
  // crypto_secretbox_open_easy takes no nonce length and reads 24 bytes, so a shorter one would be
  // read past its end.
  if (env->nonce.size() != crypto_secretbox_NONCEBYTES) {
    return Error("error parsing key: nonce must be 24 bytes long");
  }
  crypto::SecretBytes key(crypto_secretbox_KEYBYTES);
  // Fails when N is not a power of two above 1 or when the memory needed exceeds kScryptMaxMem.
  // That need is roughly 128 * N * r bytes: N = 32768 with r = 8 takes about 32 MiB.
  if (EVP_PBE_scrypt(password.data(), password.size(),
                     reinterpret_cast<const unsigned char*>(env->salt.data()), env->salt.size(),
                     env->n, env->r, env->p, kScryptMaxMem, key.data(), key.size()) != 1) {
    return Error::Wrap("error generating key",
                       ossl::TakeError({.if_empty = "scrypt: invalid parameters"}));
  }
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return Error("error parsing key: libsodium initialisation failed");
  // Without this check the subtraction below would wrap: 15 - 16 in size_t is a huge buffer size.
  if (env->ciphertext.size() < crypto_secretbox_MACBYTES) return IncorrectPasswordError();
  crypto::SecretBytes plain(env->ciphertext.size() - crypto_secretbox_MACBYTES);
  // The authentication tag is verified before anything is decrypted. A wrong password and a
  // damaged ciphertext fail in the same way, so both give the incorrect-password error.
  if (crypto_secretbox_open_easy(
          plain.data(), reinterpret_cast<const unsigned char*>(env->ciphertext.data()),
          env->ciphertext.size(), reinterpret_cast<const unsigned char*>(env->nonce.data()),
          key.data()) != 0) {
    return IncorrectPasswordError();
  }
  auto parsed = crypto::EvpPrivateKey::FromPkcs8(plain.view());
  if (!parsed.ok()) return Error::Wrap("error parsing pkcs8 key", parsed.error());
  return crypto::PrivateKeyPtr(*parsed);
}

}  // namespace trel::crypto::pem
