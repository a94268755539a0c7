/*
 * Turns template values into signed certificates and revocation lists through OpenSSL, and reads a
 * certificate back into a template. CreateCertificate fills gaps in the caller's template, writes
 * the fields and then the extensions into a new X509, signs it and parses the resulting DER again.
 * CreateRevocationList takes a similar path but leaves its template unchanged. Both share
 * SetSerial, SetTime and SigningContext, and signing has to come after the content is set because
 * the signature covers it. OpenSSL failures go through ossl::TakeError, and the handle types free
 * partly built objects on early returns.
 */
#include "crypto/x509util/x509util.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <string_view>

#include "ossl/error.h"
#include "ossl/handles.h"

namespace trel::crypto::x509util {
namespace {

using ossl::BignumPtr;
using ossl::X509Ptr;
using CrlPtr = ossl::X509CrlPtr;
using RevokedPtr = ossl::X509RevokedPtr;
using ExtPtr = ossl::X509ExtensionPtr;
using NamesPtr = ossl::GeneralNamesPtr;
using OctetPtr = ossl::Asn1OctetStringPtr;
using IntegerPtr = ossl::Asn1IntegerPtr;
using EnumPtr = ossl::Asn1EnumeratedPtr;
using TimePtr = ossl::Asn1TimePtr;
using KeyIdPtr = ossl::AuthorityKeyIdPtr;
using MdCtxPtr = ossl::EvpMdCtxPtr;
using PubkeyPtr = ossl::X509PubkeyPtr;

// OpenSSL's failures read "<what>: <OpenSSL's whole error line>".
constexpr ossl::Detail kLine = ossl::Detail::kLine;

// The texts are the words OpenSSL's keyUsage extension syntax accepts, so AddExtensions can paste
// them straight into its configuration string. Table order is also the order of the words in that
// string.
constexpr std::array<std::pair<unsigned, std::string_view>, 9> kKeyUsageNames = {{
    {KU_DIGITAL_SIGNATURE, "digitalSignature"},
    {KU_NON_REPUDIATION, "nonRepudiation"},
    {KU_KEY_ENCIPHERMENT, "keyEncipherment"},
    {KU_DATA_ENCIPHERMENT, "dataEncipherment"},
    {KU_KEY_AGREEMENT, "keyAgreement"},
    {KU_KEY_CERT_SIGN, "keyCertSign"},
    {KU_CRL_SIGN, "cRLSign"},
    {KU_ENCIPHER_ONLY, "encipherOnly"},
    {KU_DECIPHER_ONLY, "decipherOnly"},
}};

// Used when reading a certificate, to turn OpenSSL's usage bits into short names that
// AddExtensions can write out again. A usage with no row here does not reach the template.
constexpr std::array<std::pair<unsigned, std::string_view>, 6> kExtKeyUsageNames = {{
    {XKU_SSL_SERVER, "serverAuth"},
    {XKU_SSL_CLIENT, "clientAuth"},
    {XKU_CODE_SIGN, "codeSigning"},
    {XKU_SMIME, "emailProtection"},
    {XKU_TIMESTAMP, "timeStamping"},
    {XKU_OCSP_SIGN, "OCSPSigning"},
}};

// The epoch doubles as "not set", so a real time of 1970-01-01 00:00:00 UTC cannot be told apart
// from a missing one.
bool IsSet(Time t) { return t != Time{}; }

// ASN1_TIME_set picks the encoding by date: UTCTime through 2049, GeneralizedTime from 2050 on.
// Fractions of a second are lost in the conversion to time_t.
bool SetTime(ASN1_TIME* dst, Time t) {
  return ASN1_TIME_set(dst, std::chrono::system_clock::to_time_t(t)) != nullptr;
}

// The inverse of SetTime. A null or unparsable time comes back as the epoch, the value IsSet
// treats as missing, and not as an error.
Time ReadTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Time{};
  // The broken-down time is in UTC, so it needs timegm; mktime would shift it by the local time
  // zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Attributes are appended in template order, and the final arguments -1 and 0 put each one in a
// relative name of its own at the end. An unknown field name or a value its type does not allow
// stops the loop with an error naming the field.
base::Status SetName(X509_NAME* dst, const Name& name) {
  for (const auto& [field, value] : name) {
    if (X509_NAME_add_entry_by_txt(dst, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1) {
      return ossl::TakeError({.prefix = "invalid name attribute " + field, .detail = kLine});
    }
  }
  return base::Status::Ok();
}

// Collects the attributes in certificate order with their values converted to UTF-8, whatever
// string type the certificate uses.
Name ReadName(const X509_NAME* name) {
  Name out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    // A negative length means the conversion failed and allocated nothing, so the entry is skipped
    // with no buffer to free.
    if (n < 0) continue;
    // An attribute type OpenSSL does not know gets an empty field name; OBJ_nid2sn would give the
    // text "UNDEF" for it.
    out.emplace_back(nid != NID_undef ? OBJ_nid2sn(nid) : "",
                     std::string(reinterpret_cast<char*>(utf8), n));
    // ASN1_STRING_to_UTF8 allocated this buffer for the caller, and the string above holds its own
    // copy by now.
    OPENSSL_free(utf8);
  }
  return out;
}

// Builds an extension from the text syntax of OpenSSL configuration files, where a leading
// "critical," marks the extension critical.
base::Status AddConfExtension(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // The context starts out uninitialised on the stack. This call clears its configuration database
  // and the next one sets the remaining fields, with the new certificate as subject; the extension
  // parser reads both.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, nullptr, x, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so ext still belongs to this function and is freed on return.
  // Position -1 appends it after the existing extensions.
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1)
    return ossl::TakeError({.prefix = "invalid extension " + value, .detail = kLine});
  return base::Status::Ok();
}

// Wraps the text in an IA5String inside a GENERAL_NAME and hands it to the list. DNS names, email
// addresses and URIs share this path because they differ only in the type tag.
base::Status AddIa5Name(GENERAL_NAMES* names, int type, const std::string& value) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  if (gn == nullptr || s == nullptr ||
      ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1) {
    // Ownership has not been joined yet, so both objects are freed separately. Either may be null
    // here, which these free functions accept.
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(s);
    return ossl::TakeError({.prefix = "error encoding name", .detail = kLine});
  }
  // From here gn owns s, and after the push the list owns gn, so neither may be freed here.
  GENERAL_NAME_set0_value(gn, type, s);
  sk_GENERAL_NAME_push(names, gn);
  return base::Status::Ok();
}

// Writes the four kinds of names into one subject alternative name extension, grouped as DNS,
// email, IP and URI, each group in template order.
base::Status AddAltNames(X509* x, const Template& t) {
  if (t.dns_names.empty() && t.email_addresses.empty() && t.ip_addresses.empty() &&
      t.uris.empty()) {
    // With no names at all the extension is left out, since an empty list of names is not valid in
    // it.
    return base::Status::Ok();
  }
  NamesPtr names(GENERAL_NAMES_new());
  for (const auto& v : t.dns_names) TREL_RETURN_IF_ERROR(AddIa5Name(names.get(), GEN_DNS, v));
  for (const auto& v : t.email_addresses) {
    TREL_RETURN_IF_ERROR(AddIa5Name(names.get(), GEN_EMAIL, v));
  }
  for (const auto& v : t.ip_addresses) {
    GENERAL_NAME* gn = a2i_GENERAL_NAME(nullptr, nullptr, nullptr, GEN_IPADD, v.c_str(), 0);
    if (gn == nullptr)
      return ossl::TakeError({.prefix = "invalid IP address " + v, .detail = kLine});
    sk_GENERAL_NAME_push(names.get(), gn);
  }
  for (const auto& v : t.uris) TREL_RETURN_IF_ERROR(AddIa5Name(names.get(), GEN_URI, v));
  // Critical when the subject is empty (RFC 5280 4.2.1.6).
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), t.subject.empty() ? 1 : 0,
                        X509V3_ADD_DEFAULT) != 1) {
    return ossl::TakeError({.prefix = "error encoding subject alternative names", .detail = kLine});
  }
  return base::Status::Ok();
}

// Adds only the extensions the template asks for, so x must not already hold them:
// X509V3_ADD_DEFAULT makes adding an existing extension an error.
base::Status AddExtensions(X509* x, const Template& t, const X509* parent, bool self_signed) {
  if (t.basic_constraints_valid) {
    std::string bc = t.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
    // A path length is written only for a CA. With is_ca set and max_path_len 0 the string is
    // "critical,CA:TRUE,pathlen:0", which permits no intermediate CA below this one; -1 leaves the
    // limit out.
    if (t.is_ca && t.max_path_len >= 0) bc += ",pathlen:" + std::to_string(t.max_path_len);
    TREL_RETURN_IF_ERROR(AddConfExtension(x, NID_basic_constraints, bc));
  }
  if (t.key_usage != 0) {
    // Starting from "critical" lets each name be added with a comma in front. For
    // KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN the result is
    // "critical,digitalSignature,keyCertSign".
    std::string ku = "critical";
    for (const auto& [bit, name] : kKeyUsageNames) {
      if (t.key_usage & bit) ku += "," + std::string(name);
    }
    TREL_RETURN_IF_ERROR(AddConfExtension(x, NID_key_usage, ku));
  }
  if (!t.ext_key_usage.empty()) {
    // This extension is not marked critical, so the string starts empty and the first name takes
    // no comma: "serverAuth,clientAuth".
    std::string eku;
    for (const auto& name : t.ext_key_usage) eku += (eku.empty() ? "" : ",") + name;
    TREL_RETURN_IF_ERROR(AddConfExtension(x, NID_ext_key_usage, eku));
  }
  TREL_RETURN_IF_ERROR(AddAltNames(x, t));
  // CreateCertificate has filled in an absent identifier by now, so an empty one is the caller's
  // way to ask for no extension.
  if (t.subject_key_id && !t.subject_key_id->empty()) {
    OctetPtr ski(ASN1_OCTET_STRING_new());
    if (!ski ||
        ASN1_OCTET_STRING_set(ski.get(),
                              reinterpret_cast<const unsigned char*>(t.subject_key_id->data()),
                              static_cast<int>(t.subject_key_id->size())) != 1 ||
        X509_add1_ext_i2d(x, NID_subject_key_identifier, ski.get(), 0, X509V3_ADD_DEFAULT) != 1) {
      return ossl::TakeError({.prefix = "error encoding subject key identifier", .detail = kLine});
    }
  }
  // The authority key identifier repeats the parent's subject key identifier so that verifiers can
  // find the issuing certificate. It is left out for self-signed certificates and for parents that
  // carry no identifier.
  if (!self_signed && parent != nullptr) {
    const ASN1_OCTET_STRING* parent_ski = X509_get0_subject_key_id(const_cast<X509*>(parent));
    if (parent_ski != nullptr && ASN1_STRING_length(parent_ski) > 0) {
      KeyIdPtr aki(AUTHORITY_KEYID_new());
      // parent_ski points into the parent certificate, while aki frees its keyid when it goes
      // away; without the copy the parent's data would be freed too.
      aki->keyid = ASN1_OCTET_STRING_dup(parent_ski);
      if (aki->keyid == nullptr || X509_add1_ext_i2d(x, NID_authority_key_identifier, aki.get(), 0,
                                                     X509V3_ADD_DEFAULT) != 1) {
        return ossl::TakeError(
            {.prefix = "error encoding authority key identifier", .detail = kLine});
      }
    }
  }
  return base::Status::Ok();
}

// Reads the bytes as an unsigned big-endian number, so 01 00 becomes 256 and a set top bit does
// not make it negative. An empty string gives 0. Besides certificate serials it also writes
// revoked serials and the CRL number.
base::Status SetSerial(ASN1_INTEGER* dst, const std::string& magnitude) {
  BignumPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(magnitude.data()),
                         static_cast<int>(magnitude.size()), nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), dst) == nullptr)
    return ossl::TakeError({.prefix = "invalid serial number", .detail = kLine});
  return base::Status::Ok();
}

// A digest and whether RSA-PSS padding is used, for `alg` and the key; an
// algorithm that does not fit the key is an error.
base::Status ChooseDigest(SignatureAlgorithm alg, EVP_PKEY* key, const EVP_MD** md, bool* pss) {
  const int id = EVP_PKEY_get_base_id(key);
  *pss = false;
  *md = nullptr;
  // With no algorithm requested, the key type decides, and for elliptic curves the field size:
  // P-256 gets SHA-256, P-384 gets SHA-384 and P-521 gets SHA-512.
  if (alg == SignatureAlgorithm::kUnknown) {
    switch (id) {
      case EVP_PKEY_RSA:
      case EVP_PKEY_RSA_PSS: *md = EVP_sha256(); return base::Status::Ok();
      case EVP_PKEY_EC: {
        const int bits = EVP_PKEY_get_bits(key);
        *md = bits > 384 ? EVP_sha512() : bits > 256 ? EVP_sha384() : EVP_sha256();
        return base::Status::Ok();
      }
      // Ed25519 hashes internally, so md stays null, which is what EVP_DigestSignInit expects for
      // such a key.
      case EVP_PKEY_ED25519: return base::Status::Ok();
      default: return base::Error("x509: only RSA, ECDSA and Ed25519 keys supported");
    }
  }
  bool fits = false;
  // The first switch matches the algorithm's family against the key and notes PSS; the second
  // picks the digest, which does not depend on the family. A new enum value needs a case in both,
  // or it is refused here as not fitting.
  switch (alg) {
    case SignatureAlgorithm::kSHA256WithRSAPSS:
    case SignatureAlgorithm::kSHA384WithRSAPSS:
    case SignatureAlgorithm::kSHA512WithRSAPSS: *pss = true; [[fallthrough]];
    case SignatureAlgorithm::kSHA256WithRSA:
    case SignatureAlgorithm::kSHA384WithRSA:
    case SignatureAlgorithm::kSHA512WithRSA:
      fits = id == EVP_PKEY_RSA || id == EVP_PKEY_RSA_PSS;
      break;
    case SignatureAlgorithm::kECDSAWithSHA256:
    case SignatureAlgorithm::kECDSAWithSHA384:
    case SignatureAlgorithm::kECDSAWithSHA512: fits = id == EVP_PKEY_EC; break;
    case SignatureAlgorithm::kPureEd25519: fits = id == EVP_PKEY_ED25519; break;
    default: break;
  }
  if (!fits)
    return base::Error("x509: requested SignatureAlgorithm does not match private key type");
  switch (alg) {
    case SignatureAlgorithm::kSHA256WithRSA:
    case SignatureAlgorithm::kSHA256WithRSAPSS:
    case SignatureAlgorithm::kECDSAWithSHA256: *md = EVP_sha256(); break;
    case SignatureAlgorithm::kSHA384WithRSA:
    case SignatureAlgorithm::kSHA384WithRSAPSS:
    case SignatureAlgorithm::kECDSAWithSHA384: *md = EVP_sha384(); break;
    case SignatureAlgorithm::kSHA512WithRSA:
    case SignatureAlgorithm::kSHA512WithRSAPSS:
    case SignatureAlgorithm::kECDSAWithSHA512: *md = EVP_sha512(); break;
    // Only kPureEd25519 gets here, and it keeps the null digest set at the start.
    default: break;
  }
  return base::Status::Ok();
}

// A signing context for `key` with the digest and padding of `alg`.
base::Result<MdCtxPtr> SigningContext(SignatureAlgorithm alg, EVP_PKEY* key) {
  const EVP_MD* md = nullptr;
  bool pss = false;
  TREL_RETURN_IF_ERROR(ChooseDigest(alg, key, &md, &pss));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // pctx is filled in by EVP_DigestSignInit and belongs to ctx, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key) != 1) {
    return ossl::TakeError({.prefix = "error initialising signature", .detail = kLine});
  }
  // The padding can be set only after the init call has created pctx. The salt is made as long as
  // the digest, for example 32 bytes with SHA-256.
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return ossl::TakeError({.prefix = "error initialising signature", .detail = kLine});
  }
  return ctx;
}

}  // namespace

// Maps OpenSSL's view of the signature back to the enum, so that a template read from a
// certificate can request the same algorithm again. Digests outside SHA-256, SHA-384 and SHA-512,
// such as SHA-1, give kUnknown, which on signing means the key's default.
SignatureAlgorithm SignatureAlgorithmOf(const X509* cert) {
  int md = NID_undef, pk = NID_undef, bits = 0;
  uint32_t flags = 0;
  if (X509_get_signature_info(const_cast<X509*>(cert), &md, &pk, &bits, &flags) != 1) {
    return SignatureAlgorithm::kUnknown;
  }
  const int sig = X509_get_signature_nid(cert);
  // Decided before the digest switches because an Ed25519 signature names no separate digest.
  if (sig == NID_ED25519) return SignatureAlgorithm::kPureEd25519;
  const bool pss = sig == NID_rsassaPss;
  // For PSS, OpenSSL reports the key type as RSA-PSS and not plain RSA, so the signature type is
  // tested as well; md then comes from the PSS parameters.
  if (pk == NID_rsaEncryption || pss) {
    switch (md) {
      case NID_sha256:
        return pss ? SignatureAlgorithm::kSHA256WithRSAPSS : SignatureAlgorithm::kSHA256WithRSA;
      case NID_sha384:
        return pss ? SignatureAlgorithm::kSHA384WithRSAPSS : SignatureAlgorithm::kSHA384WithRSA;
      case NID_sha512:
        return pss ? SignatureAlgorithm::kSHA512WithRSAPSS : SignatureAlgorithm::kSHA512WithRSA;
      default: return SignatureAlgorithm::kUnknown;
    }
  }
  if (pk == NID_X9_62_id_ecPublicKey) {
    switch (md) {
      case NID_sha256: return SignatureAlgorithm::kECDSAWithSHA256;
      case NID_sha384: return SignatureAlgorithm::kECDSAWithSHA384;
      case NID_sha512: return SignatureAlgorithm::kECDSAWithSHA512;
      default: return SignatureAlgorithm::kUnknown;
    }
  }
  return SignatureAlgorithm::kUnknown;
}

base::Result<Template> Template::FromCertificate(const X509* cert) {
  X509* x = const_cast<X509*>(cert);
  Template t;
  t.subject = ReadName(X509_get_subject_name(x));
  t.not_before = ReadTime(X509_get0_notBefore(x));
  t.not_after = ReadTime(X509_get0_notAfter(x));
  // This call makes OpenSSL parse and cache the extensions, which is why a non-const pointer is
  // needed. The flags tell which extensions are present.
  const uint32_t ex = X509_get_extension_flags(x);
  // Presence alone sets basic_constraints_valid, so an explicit CA:FALSE is kept apart from a
  // certificate without the extension.
  if (X509_get_ext_by_NID(x, NID_basic_constraints, -1) >= 0) {
    t.basic_constraints_valid = true;
    t.is_ca = (ex & EXFLAG_CA) != 0;
    const long path_len = X509_get_pathlen(x);
    t.max_path_len = t.is_ca && path_len >= 0 ? static_cast<int>(path_len) : -1;
  }
  // The flag has to be checked first: without the extension X509_get_key_usage returns all bits
  // set, which would read as every usage. The extended usage below works the same way.
  if (ex & EXFLAG_KUSAGE) t.key_usage = X509_get_key_usage(x);
  if (ex & EXFLAG_XKUSAGE) {
    const uint32_t xku = X509_get_extended_key_usage(x);
    for (const auto& [bit, name] : kExtKeyUsageNames) {
      if (xku & bit) t.ext_key_usage.emplace_back(name);
    }
  }
  // The result is null when the extension is absent or cannot be decoded; the loop condition then
  // leaves the name lists empty.
  NamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    int type = 0;
    const void* value = GENERAL_NAME_get0_value(gn, &type);
    const auto* s = static_cast<const ASN1_STRING*>(value);
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
    switch (type) {
      case GEN_DNS: t.dns_names.push_back(text); break;
      case GEN_EMAIL: t.email_addresses.push_back(text); break;
      case GEN_URI: t.uris.push_back(text); break;
      case GEN_IPADD: {
        char buf[INET6_ADDRSTRLEN];
        // The byte count tells the address family: 4 is IPv4 and 16 is IPv6. An address of another
        // length is dropped. The buffer size fits the longest text of either family.
        const int family = text.size() == 4 ? AF_INET : text.size() == 16 ? AF_INET6 : 0;
        if (family != 0 && ::inet_ntop(family, text.data(), buf, sizeof(buf)) != nullptr) {
          t.ip_addresses.emplace_back(buf);
        }
        break;
      }
      default: break;
    }
  }
  t.signature_algorithm = SignatureAlgorithmOf(cert);
  EVP_PKEY* pub = X509_get_pubkey(x);  // a new reference
  if (pub == nullptr)
    return ossl::TakeError({.prefix = "error reading public key", .detail = kLine});
  auto key = EvpPublicKey::Adopt(pub);
  if (!key.ok()) return key.error();
  t.public_key = std::move(*key);
  return t;
}

// Encodes the key as a SubjectPublicKeyInfo and parses that again to reach the bare key bits,
// because the hash must leave out the algorithm header. The result is 20 raw bytes, not hex.
base::Result<std::string> SubjectKeyId(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0)
    return base::Error::Wrap("error marshaling public key",
                             ossl::TakeError({.prefix = "i2d_PUBKEY", .detail = kLine}));
  // d2i_X509_PUBKEY advances the pointer it is given, so a copy is passed and der keeps the start
  // of the buffer for freeing.
  const unsigned char* p = der;
  PubkeyPtr spki(d2i_X509_PUBKEY(nullptr, &p, n));
  // The parsed structure holds its own copy of the bits, so the encoding can go before they are
  // hashed.
  OPENSSL_free(der);
  const unsigned char* bits = nullptr;
  int bits_len = 0;
  if (!spki || X509_PUBKEY_get0_param(nullptr, &bits, &bits_len, nullptr, spki.get()) != 1) {
    return base::Error::Wrap("error unmarshaling public key",
                             ossl::TakeError({.prefix = "d2i_X509_PUBKEY", .detail = kLine}));
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(bits, static_cast<size_t>(bits_len), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof(digest));
}

// Changes to the template stay even when a later step fails. A second call with the same template
// therefore reuses the serial number and key identifier of the first; clear both fields to have
// new ones made.
base::Result<crypto::pem::Certificate> CreateCertificate(Template* tmpl,
                                                         const crypto::pem::Certificate* parent,
                                                         EVP_PKEY* public_key, EVP_PKEY* signer) {
  if (tmpl->serial_number.empty()) {
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof(serial)) != 1) {
      return base::Error::Wrap("error generating serial number",
                               ossl::TakeError({.prefix = "RAND_bytes", .detail = kLine}));
    }
    // A leading zero byte would not change the number; keep the magnitude
    // minimal so the template reads as the certificate will.
    size_t skip = 0;
    while (skip + 1 < sizeof(serial) && serial[skip] == 0) ++skip;
    // The loop above stops one byte short of the end, so at least one byte is kept. A draw
    // starting 00 00 7f gives skip = 2 and a 14-byte serial.
    tmpl->serial_number.assign(reinterpret_cast<char*>(serial) + skip, sizeof(serial) - skip);
  }
  if (!tmpl->subject_key_id) {
    auto ski = SubjectKeyId(public_key);
    if (!ski.ok()) return ski.error();
    tmpl->subject_key_id = std::move(*ski);
  }
  const auto fail = [](const base::Error& e) {
    return base::Error::Wrap("error creating certificate", e);
  };

  if (public_key == nullptr || signer == nullptr) return fail(base::Error("x509: missing key"));
  if (parent != nullptr && X509_check_private_key(parent->get(), signer) != 1) {
    // The failed check leaves an entry in OpenSSL's error queue. The message here is fixed, so the
    // queue is emptied to keep a later TakeError from reporting the old entry.
    ERR_clear_error();
    return fail(base::Error("x509: provided PrivateKey doesn't match parent's PublicKey"));
  }
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1)
    return fail(ossl::TakeError({.prefix = "X509_new", .detail = kLine}));
  if (auto s = SetSerial(X509_get_serialNumber(x.get()), tmpl->serial_number); !s.ok())
    return fail(s.error());
  if (auto s = SetName(X509_get_subject_name(x.get()), tmpl->subject); !s.ok())
    return fail(s.error());
  if (parent != nullptr) {
    tmpl->issuer = ReadName(X509_get_subject_name(parent->get()));
    // The name is copied from the parent certificate itself and not rebuilt from tmpl->issuer,
    // because ReadName converts strings and can skip entries, while chain building compares issuer
    // and subject.
    if (X509_set_issuer_name(x.get(), X509_get_subject_name(parent->get())) != 1) {
      return fail(ossl::TakeError({.prefix = "X509_set_issuer_name", .detail = kLine}));
    }
  } else {
    tmpl->issuer = tmpl->subject;
    // Self-signed: the issuer is copied from the subject already written to x, so SetName must
    // have run before this.
    if (X509_set_issuer_name(x.get(), X509_get_subject_name(x.get())) != 1) {
      return fail(ossl::TakeError({.prefix = "X509_set_issuer_name", .detail = kLine}));
    }
  }
  if (!SetTime(X509_getm_notBefore(x.get()), tmpl->not_before) ||
      !SetTime(X509_getm_notAfter(x.get()), tmpl->not_after)) {
    return fail(ossl::TakeError({.prefix = "invalid validity", .detail = kLine}));
  }
  if (X509_set_pubkey(x.get(), public_key) != 1)
    return fail(ossl::TakeError({.prefix = "X509_set_pubkey", .detail = kLine}));
  if (auto s = AddExtensions(x.get(), *tmpl, parent ? parent->get() : nullptr, parent == nullptr);
      !s.ok()) {
    return fail(s.error());
  }
  auto ctx = SigningContext(tmpl->signature_algorithm, signer);
  if (!ctx.ok()) return fail(ctx.error());
  // Signing also writes the algorithm identifier into the certificate, taken from the context. The
  // function returns the signature length, so success is any positive value and not just 1.
  if (X509_sign_ctx(x.get(), ctx->get()) <= 0)
    return fail(ossl::TakeError({.prefix = "X509_sign_ctx", .detail = kLine}));

  unsigned char* der = nullptr;
  const int n = i2d_X509(x.get(), &der);
  if (n <= 0) return fail(ossl::TakeError({.prefix = "i2d_X509", .detail = kLine}));
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  // Parsing the finished DER gives the caller a certificate built from exactly the bytes that were
  // signed, independent of x.
  auto cert = crypto::pem::ParseDerCertificate(bytes);
  if (!cert.ok()) return base::Error::Wrap("error parsing certificate", cert.error());
  return std::move(*cert);
}

base::Result<std::string> CreateRevocationList(const RevocationListTemplate& tmpl,
                                               const crypto::pem::Certificate& issuer,
                                               EVP_PKEY* signer) {
  if (tmpl.number.empty()) return base::Error("x509: template contains nil Number field");
  X509* is = issuer.get();
  // An issuer without a key usage extension is unrestricted and passes; one that has the extension
  // must include CRL signing. This error is returned without the "error creating revocation list"
  // prefix.
  if ((X509_get_extension_flags(is) & EXFLAG_KUSAGE) && !(X509_get_key_usage(is) & KU_CRL_SIGN)) {
    return base::Error("x509: issuer must have the crl signing key usage bit set");
  }
  const auto fail = [](const base::Error& e) {
    return base::Error::Wrap("error creating revocation list", e);
  };
  if (X509_check_private_key(is, signer) != 1) {
    ERR_clear_error();
    return fail(base::Error("x509: provided PrivateKey doesn't match parent's PublicKey"));
  }
  CrlPtr crl(X509_CRL_new());
  // Version 2 is needed because the list carries extensions, such as the CRL number added below.
  if (!crl || X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) != 1 ||
      X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(is)) != 1) {
    return fail(ossl::TakeError({.prefix = "X509_CRL_new", .detail = kLine}));
  }
  // One time object serves thisUpdate, nextUpdate and each revocation date; that works because the
  // setters store copies.
  TimePtr t(ASN1_TIME_new());
  if (!t || !SetTime(t.get(), tmpl.this_update) ||
      X509_CRL_set1_lastUpdate(crl.get(), t.get()) != 1) {
    return fail(ossl::TakeError({.prefix = "invalid thisUpdate", .detail = kLine}));
  }
  // An unset next_update leaves the field out of the list, where writing it would give 1970.
  if (IsSet(tmpl.next_update) &&
      (!SetTime(t.get(), tmpl.next_update) || X509_CRL_set1_nextUpdate(crl.get(), t.get()) != 1)) {
    return fail(ossl::TakeError({.prefix = "invalid nextUpdate", .detail = kLine}));
  }
  for (const auto& r : tmpl.revoked) {
    RevokedPtr entry(X509_REVOKED_new());
    IntegerPtr serial(ASN1_INTEGER_new());
    if (!entry || !serial)
      return fail(ossl::TakeError({.prefix = "X509_REVOKED_new", .detail = kLine}));
    if (auto s = SetSerial(serial.get(), r.serial_number); !s.ok()) return fail(s.error());
    if (X509_REVOKED_set_serialNumber(entry.get(), serial.get()) != 1 ||
        !SetTime(t.get(), r.revocation_time) ||
        X509_REVOKED_set_revocationDate(entry.get(), t.get()) != 1) {
      return fail(ossl::TakeError({.prefix = "invalid revoked entry", .detail = kLine}));
    }
    // Code 0 is a real reason (unspecified) and is written; only negative values leave the
    // extension out.
    if (r.reason_code >= 0) {
      EnumPtr reason(ASN1_ENUMERATED_new());
      if (!reason || ASN1_ENUMERATED_set(reason.get(), r.reason_code) != 1 ||
          X509_REVOKED_add1_ext_i2d(entry.get(), NID_crl_reason, reason.get(), 0, 0) != 1) {
        return fail(ossl::TakeError({.prefix = "invalid reason code", .detail = kLine}));
      }
    }
    if (X509_CRL_add0_revoked(crl.get(), entry.get()) != 1)
      return fail(ossl::TakeError({.prefix = "X509_CRL_add0_revoked", .detail = kLine}));
    // The list owns the entry once the add has succeeded. Releasing it before the check would leak
    // it on failure, and not releasing it at all would free it twice.
    entry.release();
  }
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(is);
  if (ski != nullptr && ASN1_STRING_length(ski) > 0) {
    KeyIdPtr aki(AUTHORITY_KEYID_new());
    aki->keyid = ASN1_OCTET_STRING_dup(ski);
    if (aki->keyid == nullptr ||
        X509_CRL_add1_ext_i2d(crl.get(), NID_authority_key_identifier, aki.get(), 0, 0) != 1) {
      return fail(
          ossl::TakeError({.prefix = "error encoding authority key identifier", .detail = kLine}));
    }
  }
  IntegerPtr number(ASN1_INTEGER_new());
  if (!number) return fail(ossl::TakeError({.prefix = "ASN1_INTEGER_new", .detail = kLine}));
  if (auto s = SetSerial(number.get(), tmpl.number); !s.ok()) return fail(s.error());
  if (X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number.get(), 0, 0) != 1) {
    return fail(ossl::TakeError({.prefix = "error encoding CRL number", .detail = kLine}));
  }
  // Orders the entries by serial number. It has to happen before signing, since the order is part
  // of the signed bytes.
  X509_CRL_sort(crl.get());
  auto ctx = SigningContext(tmpl.signature_algorithm, signer);
  if (!ctx.ok()) return fail(ctx.error());
  if (X509_CRL_sign_ctx(crl.get(), ctx->get()) <= 0)
    return fail(ossl::TakeError({.prefix = "X509_CRL_sign_ctx", .detail = kLine}));
  unsigned char* der = nullptr;
  const int n = i2d_X509_CRL(crl.get(), &der);
  if (n <= 0) return fail(ossl::TakeError({.prefix = "i2d_X509_CRL", .detail = kLine}));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace trel::crypto::x509util
