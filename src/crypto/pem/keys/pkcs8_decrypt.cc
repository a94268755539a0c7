// DecryptPKCS8PrivateKey: EncryptedPrivateKeyInfo with PBES2 and PBKDF2
// (RFC 5208, RFC 8018), read with OpenSSL's ASN.1 types and decrypted here
// so that the PRF rule, the cipher table and the padding check are ours.
#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

#include <fmt/format.h>

#include "ossl/error.h"
#include "ossl/handles.h"
#include "crypto/pem/keys/cbc.h"
#include "crypto/pem/keys/decrypt.h"
#include "crypto/pem/keys/limits.h"

namespace trel::crypto::pem {
namespace {

// Ties an encryption identifier to the name CbcCipherByName looks up. A new cipher needs a row
// here and a name that function knows.
struct EncAlgo {
  const char* oid;
  const char* cipher;  // CbcCipherByName
};
constexpr EncAlgo kEncAlgos[] = {
    {"2.16.840.1.101.3.4.1.2", "AES-128-CBC"},  {"2.16.840.1.101.3.4.1.22", "AES-192-CBC"},
    {"2.16.840.1.101.3.4.1.42", "AES-256-CBC"}, {"1.3.14.3.2.7", "DES-CBC"},
    {"1.2.840.113549.3.7", "DES-EDE3-CBC"},
};
constexpr const char* kPBES2 = "1.2.840.113549.1.5.13";
constexpr const char* kPBKDF2 = "1.2.840.113549.1.5.12";
constexpr const char* kHmacSHA1 = "1.2.840.113549.2.7";
constexpr const char* kHmacSHA256 = "1.2.840.113549.2.9";

// The last argument of OBJ_obj2txt forces the numeric form, so comparisons do not depend on
// OpenSSL's name table. It returns the full length even when the text was cut, so a result of 128
// or more means that 127 characters are in the buffer. The empty string returned on failure equals
// none of the identifiers above.
std::string Dotted(const ASN1_OBJECT* obj) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0) return "";
  if (static_cast<size_t>(n) >= sizeof buf) return std::string(buf, sizeof buf - 1);
  return std::string(buf, static_cast<size_t>(n));
}

// OpenSSL's name of an identifier ("hmacWithSHA512"), else its dotted form.
std::string Name(const ASN1_OBJECT* obj) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 0);
  if (n <= 0) return "";
  if (static_cast<size_t>(n) >= sizeof buf) return std::string(buf, sizeof buf - 1);
  return std::string(buf, static_cast<size_t>(n));
}

// An ASN.1 integer in decimal, whatever its size.
std::string Decimal(const ASN1_INTEGER* value) {
  // Going through a BIGNUM lets the range error print a count too large for 64 bits. BN_bn2dec
  // allocates the text, so it is released with OPENSSL_free once copied.
  ossl::BignumPtr bn(ASN1_INTEGER_to_BN(value, nullptr));
  char* text = bn ? BN_bn2dec(bn.get()) : nullptr;
  if (text == nullptr) return "?";
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

using SigPtr = ossl::X509SigPtr;
using Pbe2Ptr = ossl::Pbe2ParamPtr;
using Pbkdf2Ptr = ossl::Pbkdf2ParamPtr;

base::Error Unmarshal(base::Error cause) {
  return base::Error::Wrap("failed to unmarshal private key", std::move(cause));
}

// True when `der` is a whole PKCS #8 PrivateKeyInfo.
bool IsPkcs8(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::Pkcs8PrivKeyInfoPtr info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // Failing to parse is an ordinary answer here. Entries left in OpenSSL's error queue could
  // otherwise be reported later for an unrelated call.
  ERR_clear_error();
  // d2i leaves `p` just after the structure, so comparing it with the end rejects a valid prefix
  // followed by other bytes.
  return info != nullptr && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
}

base::Error StructureError() {
  return Unmarshal(ossl::TakeError({.if_empty = "asn1: structure error"}));
}

}  // namespace

base::Result<crypto::SecretBytes> DecryptPKCS8PrivateKey(std::string_view der,
                                                         std::string_view password) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  SigPtr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return StructureError();
  // A successful d2i call only shows that a structure stands at the start; `p` tells whether it
  // fills the input.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Unmarshal(base::Error("asn1: syntax error: trailing data"));
  }
  const X509_ALGOR* algo = nullptr;
  const ASN1_OCTET_STRING* encrypted = nullptr;
  // Both pointers are borrowed from `sig`: they must not be freed, and `sig` has to stay alive
  // until the data is decrypted.
  X509_SIG_get0(sig.get(), &algo, &encrypted);

  if (Dotted(algo->algorithm) != kPBES2) {
    return base::Error("unsupported encrypted PEM: only PBES2 is supported");
  }
  // Yields null when the parameter is absent or not a sequence, so the test below covers both. The
  // result is a new object that `pbe2` owns.
  Pbe2Ptr pbe2(static_cast<PBE2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algo->parameter)));
  if (!pbe2 || !pbe2->keyfunc || !pbe2->encryption) return StructureError();
  if (Dotted(pbe2->keyfunc->algorithm) != kPBKDF2) {
    return base::Error("unsupported encrypted PEM: only PBKDF2 is supported");
  }
  Pbkdf2Ptr kdf(static_cast<PBKDF2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
  // PBKDF2 allows the salt to be an octet string or an algorithm identifier. Only the first is
  // accepted, and this test is what makes reading `octet_string` valid further down.
  if (!kdf || !kdf->salt || kdf->salt->type != V_ASN1_OCTET_STRING || !kdf->iter) {
    return StructureError();
  }
  // HMAC-SHA-256 only when named; every other PRF, and none, means SHA-1.
  // A PRF other than those two is kept by name: the SHA-1 key cannot open
  // what it encrypted, and the error should say so, not blame the password.
  const EVP_MD* prf = EVP_sha1();
  // Empty means the PRF is one that can be computed here; otherwise it holds the name for the
  // error at the end.
  std::string unsupported_prf;
  if (kdf->prf) {
    const std::string prf_oid = Dotted(kdf->prf->algorithm);
    if (prf_oid == kHmacSHA256) {
      prf = EVP_sha256();
    } else if (prf_oid != kHmacSHA1) {
      unsupported_prf = Name(kdf->prf->algorithm);
    }
  }

  std::string enc_oid = Dotted(pbe2->encryption->algorithm);
  const CbcCipher* cipher = nullptr;
  for (const EncAlgo& a : kEncAlgos) {
    if (enc_oid == a.oid) cipher = CbcCipherByName(a.cipher);
  }
  // Null covers both an identifier missing from the table and a name that CbcCipherByName does not
  // find.
  if (!cipher)
    return base::Error(fmt::format("unsupported encrypted PEM: unknown algorithm {}", enc_oid));

  const ASN1_TYPE* iv_param = pbe2->encryption->parameter;
  // For these CBC ciphers the parameter is the bare IV, and the type must be known before the
  // union member is read.
  if (!iv_param || iv_param->type != V_ASN1_OCTET_STRING) {
    return Unmarshal(base::Error("asn1: structure error: IV is not an octet string"));
  }
  std::string_view iv(
      reinterpret_cast<const char*>(ASN1_STRING_get0_data(iv_param->value.octet_string)),
      static_cast<size_t>(ASN1_STRING_length(iv_param->value.octet_string)));
  if (iv.size() != static_cast<size_t>(cipher->block_size)) {
    return base::Error(fmt::format("invalid IV length {} for {}", iv.size(), cipher->name));
  }

  int64_t iter = 0;
  // The conversion fails for values beyond 64 bits, and the limit refuses the rest: with a limit
  // of 10,000,000, a count of 10,000,001 stops here. The limit also keeps the later cast to `int`
  // lossless. The queue is cleared because the failed conversion may have left an entry in it.
  if (ASN1_INTEGER_get_int64(&iter, kdf->iter) != 1 || iter < 1 || iter > kMaxPbkdf2Iterations) {
    ERR_clear_error();
    return base::Error(fmt::format("unsupported encrypted PEM: iteration count {} out of range",
                                   Decimal(kdf->iter)));
  }

  std::string_view data(reinterpret_cast<const char*>(ASN1_STRING_get0_data(encrypted)),
                        static_cast<size_t>(ASN1_STRING_length(encrypted)));
  // Done before the key derivation, so data that cannot be whole CBC blocks costs no iterations.
  if (data.empty() || data.size() % cipher->block_size != 0) {
    return base::Error("error decrypting PEM: invalid padding");
  }

  const ASN1_OCTET_STRING* salt = kdf->salt->value.octet_string;
  crypto::SecretBytes key(static_cast<size_t>(cipher->key_len));
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        ASN1_STRING_get0_data(salt), ASN1_STRING_length(salt),
                        static_cast<int>(iter), prf, cipher->key_len, key.data()) != 1) {
    return ossl::TakeError({.if_empty = "key derivation failed"});
  }
  // The result is kept, error or not, because its meaning depends on whether the PRF was
  // supported.
  auto plain = DecryptCbc(*cipher, key, iv, data);
  // With a supported PRF the outcome stands as it is, including an incorrect password error.
  if (unsupported_prf.empty()) return plain;
  // With the wrong PRF the padding check fails, or passes by chance and
  // leaves bytes that are no key: either way the PRF is the cause.
  const bool prf_failed = plain.ok() ? !IsPkcs8(plain->view()) : IsIncorrectPassword(plain.error());
  if (prf_failed)
    return base::Error(fmt::format("x509: unsupported PBKDF2 PRF {}", unsupported_prf));
  // Reached with an unsupported PRF when the plaintext parses as PKCS #8 after all, or when
  // decryption failed for a reason other than the password; that error is passed on unchanged.
  return plain;
}

}  // namespace trel::crypto::pem
