// Parse, Read and ParseKey: the PEM block type decides the decoder.
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "crypto/key/key.h"
#include "crypto/keyutil/keyutil.h"
#include "crypto/x25519/x25519.h"
#include "ossl/error.h"
#include "crypto/pem/certificate.h"
#include "crypto/pem/keys/decrypt.h"
#include "crypto/pem/keys/keys.h"
#include "crypto/pem/pem.h"

namespace trel::crypto::pem {
namespace {

using base::Error;
using base::Result;
using crypto::ObjectPtr;

// A fixed set, independent of the locale. Unlike std::isspace it is also well defined for negative
// `char` values.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Empty text counts as blank, so a file that ends right after its block passes the check in Parse.
bool BlankOnly(std::string_view s) {
  for (char c : s) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

Result<ObjectPtr> FromPrivate(Result<std::shared_ptr<const crypto::EvpPrivateKey>> key) {
  if (!key.ok()) return key.error();
  return ObjectPtr(*key);
}

// PKCS #1 RSAPrivateKey.
Result<ObjectPtr> ParsePkcs1(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_PrivateKey advances the pointer it is given, hence the local `p`. The type argument makes
  // it expect an RSA key.
  EVP_PKEY* pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (!pkey) return ossl::TakeError({.if_empty = "x509: failed to parse private key"});
  return FromPrivate(crypto::EvpPrivateKey::Adopt(pkey));
}

// SEC 1 ECPrivateKey (RFC 5915).
Result<ObjectPtr> ParseSec1(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* pkey = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()));
  if (!pkey) return ossl::TakeError({.if_empty = "x509: failed to parse EC private key"});
  return FromPrivate(crypto::EvpPrivateKey::Adopt(pkey));
}

Result<ObjectPtr> ParsePkcs8(std::string_view der) {
  return FromPrivate(crypto::EvpPrivateKey::FromPkcs8(der));
}

// Turns a result holding a concrete key or certificate type into one holding the common ObjectPtr,
// passing an error through unchanged.
template <typename T>
Result<ObjectPtr> Up(Result<std::shared_ptr<const T>> r) {
  if (!r.ok()) return r.error();
  return ObjectPtr(*r);
}

// `der` is the decoded body, already decrypted where needed, and `whole` is the original PEM text.
// Only the OpenSSH branch needs `whole`, because its parser decodes the PEM block itself.
Result<ObjectPtr> Decode(const std::string& type, std::string_view der, std::string_view whole,
                         const ParseContext& ctx) {
  if (type == "PUBLIC KEY") return Up(crypto::EvpPublicKey::FromDer(der));
  if (type == "CERTIFICATE") return Up(crypto::Certificate::FromDer(der));
  if (type == "CERTIFICATE REQUEST" || type == "NEW CERTIFICATE REQUEST") {
    return Up(crypto::CertificateRequest::FromDer(der));
  }
  if (type == "RSA PRIVATE KEY") return ParsePkcs1(der);
  if (type == "EC PRIVATE KEY") return ParseSec1(der);
  // Parse has decrypted an encrypted block by now but keeps its type, so both names lead to a
  // plain PKCS #8 structure.
  if (type == "PRIVATE KEY" || type == "ENCRYPTED PRIVATE KEY") return ParsePkcs8(der);
  if (type == "OPENSSH PRIVATE KEY") {
    // Hands on the file name, password and prompters, so an encrypted OpenSSH key asks for its
    // password just as Parse would.
    auto key = ParseOpenSSHPrivateKey(whole, {withContext(ctx)});
    if (!key.ok()) return key.error();
    return ObjectPtr(*key);
  }
  // Reached only when the type list in Parse names a type that the tests above lack; the two must
  // be changed together.
  return Error("unreachable");
}

}  // namespace

Result<ObjectPtr> Parse(std::string_view data, const std::vector<Options>& opts) {
  ParseContext ctx;
  for (const Options& o : opts) TREL_RETURN_IF_ERROR(o(ctx));

  std::string_view rest;
  auto block = DecodePem(data, &rest);
  if (!block) {
    return Error(fmt::format("error decoding {}: not a valid PEM encoded block", ctx.filename));
  }
  // Without WithFirstBlock, anything but white space after the block is refused, be it a second
  // block or stray text.
  if (!ctx.firstBlock && !BlankOnly(rest)) {
    return Error(
        fmt::format("error decoding {}: contains more than one PEM encoded block", ctx.filename));
  }
  // The body may be key material: keep it in a wiped buffer from here on.
  crypto::SecretBytes body(block->bytes);
  OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
  block->bytes.clear();

  // Encryption shows in one of two ways: a Proc-Type header on a legacy block, or the block type
  // itself for PKCS #8. OpenSSH and cosign keys have their own schemes and are handled further
  // down.
  auto proc = block->headers.find("Proc-Type");
  bool encrypted = (proc != block->headers.end() && proc->second == "4,ENCRYPTED") ||
                   block->type == "ENCRYPTED PRIVATE KEY";
  if (encrypted) {
    auto password = ctx.promptPassword();
    if (!password.ok()) return password.error();
    // DecryptPEMBlock takes a PemBlock, so the body is copied for the call. The copy is wiped
    // before the result is tested, which covers both outcomes.
    PemBlock enc{block->type, block->headers, std::string(body.view())};
    auto plain = DecryptPEMBlock(enc, password->view());
    OPENSSL_cleanse(enc.bytes.data(), enc.bytes.size());
    if (!plain.ok()) {
      return Error::Wrap(fmt::format("error decrypting {}", ctx.filename), plain.error());
    }
    // From here on `body` is plaintext while `type` is unchanged: a legacy "RSA PRIVATE KEY" block
    // goes on to ParsePkcs1 as if it had never been encrypted.
    body = std::move(*plain);
  }

  const std::string& type = block->type;
  // Adds the file name to errors from decoders that were not given it.
  auto wrap = [&](Result<ObjectPtr> r) -> Result<ObjectPtr> {
    if (!r.ok()) return Error::Wrap(fmt::format("error parsing {}", ctx.filename), r.error());
    return r;
  };
  if (type == "PUBLIC KEY" || type == "CERTIFICATE" || type == "CERTIFICATE REQUEST" ||
      type == "NEW CERTIFICATE REQUEST" || type == "RSA PRIVATE KEY" || type == "EC PRIVATE KEY" ||
      type == "PRIVATE KEY" || type == "ENCRYPTED PRIVATE KEY" || type == "OPENSSH PRIVATE KEY") {
    return wrap(Decode(type, body.view(), data, ctx));
  }
  // These keys are raw bytes without any ASN.1 around them, so their length is checked before the
  // type decides between public and private.
  if (type == "NEBULA X25519 PUBLIC KEY" || type == "NEBULA X25519 PRIVATE KEY") {
    if (body.size() != crypto::x25519::kKeySize) {
      return Error(fmt::format("error parsing {}: key is not 32 bytes", ctx.filename));
    }
    if (type == "NEBULA X25519 PUBLIC KEY")
      return wrap(Up(crypto::x25519::PublicKey::FromBytes(body.view())));
    return wrap(Up(crypto::x25519::PrivateKey::FromBytes(body.view())));
  }
  // The decryption step above does not match this type, so the password is asked for here and
  // ParseCosignPrivateKey gets the body still encrypted.
  if (type == "ENCRYPTED COSIGN PRIVATE KEY") {
    auto password = ctx.promptPassword();
    if (!password.ok()) return password.error();
    auto key = ParseCosignPrivateKey(body.view(), password->view());
    if (!key.ok()) return wrap(key.error());
    return ObjectPtr(*key);
  }
  return Error(
      fmt::format("error decoding {}: contains an unexpected header '{}'", ctx.filename, type));
}

Result<ObjectPtr> Read(const std::string& file, const std::vector<Options>& opts) {
  auto data = ReadFile(file);
  if (!data.ok()) return data.error();
  std::vector<Options> all(opts);
  // Appended last, so the real path wins over a file name set in the caller's options.
  all.push_back(WithFilename(file));
  auto obj = Parse(*data, all);
  // The text may contain an unencrypted key. It is wiped only after Parse has returned, as Parse
  // works on a view of it, and on failure as well.
  OPENSSL_cleanse(data->data(), data->size());
  return obj;
}

Result<ObjectPtr> ParseKey(std::string_view data, const std::vector<Options>& opts) {
  auto obj = Parse(data, opts);
  if (!obj.ok()) return obj.error();
  // ExtractKey is not given the options, so its errors cannot name the file as those of Parse do.
  return crypto::keyutil::ExtractKey(*obj);
}

}  // namespace trel::crypto::pem
