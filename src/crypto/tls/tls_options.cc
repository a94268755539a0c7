/*
 * Translates numeric TLS versions and cipher-suite names into OpenSSL settings, and to and from
 * JSON. Two constant tables drive the lookups, and 0 is the identifier given for anything not in
 * them. FromJson checks only the JSON types and Apply does not validate either, so a caller that
 * wants unknown names or versions reported calls the Validate methods. TLSConfig creates a client
 * context and hands it to Apply, which also works on a context the caller already has.
 */
#include "crypto/tls/tls_options.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

#include "ossl/error.h"

namespace trel::crypto::tls {
namespace {

struct VersionEntry {
  double number;
  uint16_t id;
};
// 0 shares the identifier of 1.3, so an unset version means TLS 1.3: Value gives 0x0304 and String
// gives "1.3".
constexpr std::array<VersionEntry, 5> kVersions = {{
    {0, TLS1_3_VERSION},
    {1.0, TLS1_VERSION},
    {1.1, TLS1_1_VERSION},
    {1.2, TLS1_2_VERSION},
    {1.3, TLS1_3_VERSION},
}};

// The last two names are shorter aliases of the _SHA256 forms above. Lookup goes from name to
// identifier, so the repeated identifiers do not clash.
constexpr std::array<std::pair<std::string_view, uint16_t>, 27> kSuites = {{
    {"TLS_RSA_WITH_RC4_128_SHA", 0x0005},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000a},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002f},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003c},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009c},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009d},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xc007},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xc009},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xc00a},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xc011},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xc012},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xc013},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xc014},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xc023},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xc027},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xc02f},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xc02b},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xc030},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xc02c},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca8},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca9},
    {"TLS_AES_128_GCM_SHA256", 0x1301},
    {"TLS_AES_256_GCM_SHA384", 0x1302},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", 0xcca8},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", 0xcca9},
}};

const VersionEntry* FindVersion(double v) {
  for (const auto& e : kVersions) {
    // Exact comparison works for parsed decimals: 1.2 read from JSON is the same double as the
    // literal 1.2. A computed value one rounding step away does not match.
    if (e.number == v) return &e;
  }
  return nullptr;
}

// Every OpenSSL failure here: "error configuring tls: <OpenSSL's whole error
// line>".
constexpr ossl::ErrorText kConfigError = {
    .prefix = "error configuring tls", .if_empty = "unknown error", .detail = ossl::Detail::kLine};

}  // namespace

base::Status TLSVersion::Validate() const {
  if (FindVersion(v_) != nullptr) return base::Status::Ok();
  return base::Error(fmt::format("{:f} is not a valid tls version", v_));
}

uint16_t TLSVersion::Value() const {
  const VersionEntry* e = FindVersion(v_);
  // OpenSSL's version setters take 0 as no explicit bound.
  return e ? e->id : 0;
}

std::string TLSVersion::String() const {
  switch (Value()) {
    case TLS1_VERSION: return "1.0";
    case TLS1_1_VERSION: return "1.1";
    case TLS1_2_VERSION: return "1.2";
    case TLS1_3_VERSION: return "1.3";
    default: return fmt::format("unexpected value: {:f}", v_);
  }
}

uint16_t CipherSuiteId(const std::string& name) {
  for (const auto& [n, id] : kSuites) {
    if (n == name) return id;
  }
  return 0;
}

base::Status CipherSuites::Validate() const {
  for (const auto& name : *this) {
    if (CipherSuiteId(name) == 0) return base::Error(name + " is not a valid cipher suite");
  }
  return base::Status::Ok();
}

std::vector<uint16_t> CipherSuites::Value() const {
  std::vector<uint16_t> out;
  out.reserve(size());
  // Unknown names stay in place as 0, so the result is as long as the list.
  for (const auto& name : *this) out.push_back(CipherSuiteId(name));
  return out;
}

base::Status TLSOptions::Apply(SSL_CTX* ctx) const {
  const std::vector<uint16_t> ids = cipher_suites.Value();
  if (!ids.empty()) {
    // OpenSSL names its suites differently; look each identifier up in the
    // suites this build offers. Suites it does not offer (RC4, ...) drop out.
    ossl::SslPtr ssl(SSL_new(ctx));
    if (!ssl) return ossl::TakeError(kConfigError);
    std::string legacy, tls13;
    for (uint16_t id : ids) {
      // SSL_CIPHER_find takes the two wire bytes, high byte first: 0xc02f becomes c0 2f.
      const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8),
                                      static_cast<unsigned char>(id)};
      const SSL_CIPHER* c = SSL_CIPHER_find(ssl.get(), bytes);
      if (c == nullptr) continue;
      // Identifiers with high byte 0x13 are TLS 1.3 suites, which OpenSSL sets through a separate
      // call: 0x1301 goes to tls13, 0xc02f to legacy. A setter is skipped when its string is
      // empty, leaving that list of the context as it was.
      std::string& list = (id >> 8) == 0x13 ? tls13 : legacy;
      if (!list.empty()) list += ":";
      list += SSL_CIPHER_get_name(c);
    }
    if (!legacy.empty() && SSL_CTX_set_cipher_list(ctx, legacy.c_str()) != 1) {
      return ossl::TakeError(kConfigError);
    }
    if (!tls13.empty() && SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) {
      return ossl::TakeError(kConfigError);
    }
  }
  // With both versions unset the bounds are 0x0304 and 0x0304, so only TLS 1.3 is negotiated; 1.2
  // and 0 give 0x0303 to 0x0304.
  if (SSL_CTX_set_min_proto_version(ctx, min_version.Value()) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, max_version.Value()) != 1) {
    return ossl::TakeError(kConfigError);
  }
  // Both branches act, because the context passed in may already carry the opposite setting.
  if (renegotiation) {
    SSL_CTX_clear_options(ctx, SSL_OP_NO_RENEGOTIATION);
  } else {
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  }
  return base::Status::Ok();
}

base::Result<SslCtxPtr> TLSOptions::TLSConfig() const {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return ossl::TakeError(kConfigError);
  TREL_RETURN_IF_ERROR(Apply(ctx.get()));
  return ctx;
}

void TLSOptions::WriteJson(base::JsonWriter* w) const {
  w->BeginObject();
  w->Key("cipherSuites");
  if (cipher_suites.empty()) {
    w->Null();
  } else {
    w->BeginArray();
    for (const auto& s : cipher_suites) w->String(s);
    w->EndArray();
  }
  w->Key("minVersion");
  // The number is written as held, so an unset version stays 0 and does not turn into 1.3.
  w->Double(min_version.number());
  w->Key("maxVersion");
  w->Double(max_version.number());
  w->Key("renegotiation");
  w->Bool(renegotiation);
  w->EndObject();
}

base::Result<TLSOptions> TLSOptions::FromJson(const base::Json& value) {
  TREL_RETURN_IF_ERROR(base::RequireObject(value, "tlsOptions"));
  TLSOptions out;
  if (const base::Json* suites = base::FindMember(value, "cipherSuites");
      suites != nullptr && !suites->is_null()) {
    if (!suites->is_array()) return base::TypeError(*suites, "cipherSuites", "[]string");
    for (const auto& s : *suites) {
      if (!s.is_string()) return base::TypeError(s, "cipherSuites", "string");
      out.cipher_suites.push_back(s.get<std::string>());
    }
  }
  for (auto [key, dest] :
       {std::pair{"minVersion", &out.min_version}, std::pair{"maxVersion", &out.max_version}}) {
    const base::Json* v = base::FindMember(value, key);
    // Null counts as missing and leaves the version at 0.
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_number()) return base::TypeError(*v, key, "float64");
    *dest = TLSVersion(v->get<double>());
  }
  TREL_RETURN_IF_ERROR(base::DecodeBool(value, "renegotiation", &out.renegotiation));
  return out;
}

}  // namespace trel::crypto::tls
