/*
 * Turns SSH public key blobs and authorized_keys lines into key objects, and those objects into
 * plain public keys. ParseAuthorizedKey decodes the base64 and hands the blob to ParsePublicKey,
 * which reads the type name and goes on to ParseKeyFields or, for certificate types,
 * ParseCertificate. These share one WireReader by reference, so each continues where the previous
 * one stopped. CryptoPublicKey works the other way round, starting from an object and parsing its
 * blob again where needed.
 */
#include "crypto/sshutil/sshutil.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "crypto/key/build.h"
#include "crypto/sshutil/wire.h"

namespace trel::crypto::sshutil {
namespace {

using base::Error;
using base::Result;

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

Error ShortRead() { return Error("ssh: short read"); }

// An empty result means that the type is not one of the plain ECDSA types; callers use it as that
// test.
std::string_view CurveOf(std::string_view type) {
  if (type == "ecdsa-sha2-nistp256") return "P-256";
  if (type == "ecdsa-sha2-nistp384") return "P-384";
  if (type == "ecdsa-sha2-nistp521") return "P-521";
  return "";
}

// Expects a non-empty result of CurveOf: whatever is not P-256 or P-384 is taken as P-521.
std::string_view CurveId(std::string_view curve) {
  if (curve == "P-256") return "nistp256";
  if (curve == "P-384") return "nistp384";
  return "nistp521";
}

// Reads the key fields that follow the type name (and, in certificates, the
// nonce). Standard types yield an SshPublicKey; the sk- types an
// SshOtherPublicKey after their fields are skipped. `blob` is the key's
// whole plain encoding, built by the caller.
Result<ObjectPtr> ParseKeyFields(std::string_view type, WireReader& r, std::string blob) {
  PublicKeyPtr key;
  if (type == "ssh-rsa") {
    std::string_view e, n;
    // The wire order is e, then n, while RsaPublicKeyFromParts takes n first.
    if (!r.ReadMpint(&e) || !r.ReadMpint(&n)) return ShortRead();
    auto k = RsaPublicKeyFromParts(n, e);
    if (!k.ok()) return k.error();
    key = *k;
  } else if (type == "ssh-dss") {
    std::string_view p, q, g, y;
    if (!r.ReadMpint(&p) || !r.ReadMpint(&q) || !r.ReadMpint(&g) || !r.ReadMpint(&y)) {
      return ShortRead();
    }
    auto k = DsaPublicKeyFromParts(p, q, g, y);
    if (!k.ok()) return k.error();
    key = *k;
  } else if (auto curve = CurveOf(type); !curve.empty()) {
    std::string_view id, point;
    if (!r.ReadString(&id) || !r.ReadString(&point)) return ShortRead();
    // The blob names its curve twice, in the type and in this field, and the two must agree:
    // "ecdsa-sha2-nistp256" needs "nistp256".
    if (id != CurveId(curve)) return Error("ssh: curve name does not match the key type");
    auto k = EcPublicKeyFromPoint(curve, point);
    if (!k.ok()) return k.error();
    key = *k;
  } else if (type == "ssh-ed25519") {
    std::string_view pk;
    if (!r.ReadString(&pk)) return ShortRead();
    auto k = Ed25519PublicKeyFromBytes(pk);
    if (!k.ok()) return k.error();
    key = *k;
  } else if (type == kSkEcdsaP256) {
    std::string_view id, point, app;
    // The fields are read only to find where the key ends. The point is not decoded until
    // CryptoSKPublicKey needs it.
    if (!r.ReadString(&id) || !r.ReadString(&point) || !r.ReadString(&app)) return ShortRead();
    return ObjectPtr(std::make_shared<SshOtherPublicKey>(std::string(type), std::move(blob)));
  } else if (type == kSkEd25519) {
    std::string_view pk, app;
    if (!r.ReadString(&pk) || !r.ReadString(&app)) return ShortRead();
    return ObjectPtr(std::make_shared<SshOtherPublicKey>(std::string(type), std::move(blob)));
  } else {
    // Unknown types cannot be delimited: the rest belongs to the key.
    r = WireReader(std::string_view());
    // With the reader emptied, ParsePublicKey's check for trailing bytes passes, and the whole
    // blob is kept in the object.
    return ObjectPtr(std::make_shared<SshOtherPublicKey>(std::string(type), std::move(blob)));
  }
  return ObjectPtr(std::make_shared<SshPublicKey>(std::string(type), std::move(blob), key));
}

Result<ObjectPtr> ParseCertificate(std::string_view type, std::string_view blob, WireReader& r) {
  std::string_view key_type = type.substr(0, type.size() - kCertSuffix.size());
  std::string_view nonce;
  if (!r.ReadString(&nonce)) return ShortRead();
  // Unknown types must stop here: ParseKeyFields would take everything up to the end as key
  // fields, and the certificate fields after them could not be found.
  if (CurveOf(key_type).empty() && key_type != "ssh-rsa" && key_type != "ssh-dss" &&
      key_type != "ssh-ed25519" && key_type != kSkEcdsaP256 && key_type != kSkEd25519) {
    return Error(fmt::format("ssh: unknown certificate type {}", type));
  }
  std::string_view fields_start = r.rest();
  // Parse the fields once to find where they end, then again with the
  // rebuilt plain blob of the certified key.
  WireReader probe(fields_start);
  auto probe_key = ParseKeyFields(key_type, probe, "");
  if (!probe_key.ok()) return probe_key.error();
  // For ssh-ed25519 the fields are one string of 32 bytes with its 4-byte length, so 36.
  size_t fields_len = fields_start.size() - probe.rest().size();
  std::string key_blob;
  // A certificate puts the nonce between the type name and the key fields. Joining the plain type
  // name and the fields without it gives the blob the key would have on its own.
  AppendString(&key_blob, key_type);
  key_blob.append(fields_start.substr(0, fields_len));
  WireReader fields(fields_start.substr(0, fields_len));
  auto key = ParseKeyFields(key_type, fields, key_blob);
  if (!key.ok()) return key.error();
  // Moves the caller's reader past the key fields, to the serial number.
  r = probe;

  uint64_t serial, after, before;
  uint32_t cert_type;
  std::string_view key_id, principals, critical, extensions, reserved, sig_key, sig;
  // The order of these reads is the wire layout and must not change. Only the serial and the key
  // id are passed on by themselves; the others are read to step over them, and remain available in
  // the certificate's blob.
  if (!r.ReadUint64(&serial) || !r.ReadUint32(&cert_type) || !r.ReadString(&key_id) ||
      !r.ReadString(&principals) || !r.ReadUint64(&after) || !r.ReadUint64(&before) ||
      !r.ReadString(&critical) || !r.ReadString(&extensions) || !r.ReadString(&reserved) ||
      !r.ReadString(&sig_key) || !r.ReadString(&sig)) {
    return ShortRead();
  }
  if (!r.empty()) return Error("ssh: junk at end of data");
  return ObjectPtr(std::make_shared<SshCertificate>(std::string(type), std::string(blob), *key,
                                                    serial, std::string(key_id)));
}

// Re-reads an SSH key without a conversion of its own by its type name.
Result<PublicKeyPtr> CryptoSKPublicKey(std::string_view type, std::string_view blob) {
  WireReader r(blob);
  std::string_view name;
  if (type == kSkEd25519) {
    std::string_view key_bytes, app;
    // The name inside the blob is read only to get past it; the `type` argument chooses the
    // layout.
    if (!r.ReadString(&name) || !r.ReadString(&key_bytes) || !r.ReadString(&app)) {
      return ShortRead();
    }
    if (!r.empty()) return Error("ssh: junk at end of data");
    auto k = Ed25519PublicKeyFromBytes(key_bytes);
    if (!k.ok()) return k.error();
    return PublicKeyPtr(*k);
  }
  if (type == kSkEcdsaP256) {
    std::string_view id, point, app;
    if (!r.ReadString(&name) || !r.ReadString(&id) || !r.ReadString(&point) ||
        !r.ReadString(&app)) {
      return ShortRead();
    }
    if (!r.empty()) return Error("ssh: junk at end of data");
    auto k = EcPublicKeyFromPoint("P-256", point);
    // Replaces the builder's own error with one fixed text, unlike the Ed25519 branch, which
    // passes it on.
    if (!k.ok()) return Error("invalid curve point");
    return PublicKeyPtr(*k);
  }
  return Error(fmt::format("unsupported public key type {}", type));
}

}  // namespace

Result<ObjectPtr> ParsePublicKey(std::string_view blob) {
  WireReader r(blob);
  std::string_view type;
  if (!r.ReadString(&type)) return ShortRead();
  if (type.empty()) return Error("ssh: empty key type");
  // A type that consists of the suffix alone has no key type in front, so it goes to
  // ParseKeyFields as an unknown type.
  if (type.size() > kCertSuffix.size() && type.ends_with(kCertSuffix)) {
    return ParseCertificate(type, blob, r);
  }
  auto key = ParseKeyFields(type, r, std::string(blob));
  if (!key.ok()) return key.error();
  if (!r.empty()) return Error("ssh: junk at end of data");
  return key;
}

Result<ObjectPtr> ParseAuthorizedKey(std::string_view line) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
      s.remove_suffix(1);
    }
    return s;
  };
  line = trim(line);
  size_t sp = line.find_first_of(" \t");
  if (line.empty() || sp == std::string_view::npos) return Error("ssh: no key found");
  // The first word is dropped without being compared with the type in the blob, which alone
  // decides. Whatever follows the base64, such as a comment, is cut off next.
  std::string_view b64 = trim(line.substr(sp + 1));
  b64 = b64.substr(0, b64.find_first_of(" \t"));
  // EVP_DecodeBlock works on whole groups of four characters, and the buffer below is sized from
  // that: three bytes for each group.
  if (b64.empty() || b64.size() % 4 != 0) return Error("ssh: invalid base64");
  std::string der(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return Error("ssh: invalid base64");
  size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
  // EVP_DecodeBlock counts padding as decoded zero bytes. "QUI=" gives n = 3 and pad = 1, leaving
  // the two bytes "AB"; without the cut, the extra zero would look like junk after the key.
  der.resize(static_cast<size_t>(n) - pad);
  return ParsePublicKey(der);
}

Result<PublicKeyPtr> CryptoPublicKey(const ObjectPtr& key) {
  if (auto pub = std::dynamic_pointer_cast<const PublicKey>(key)) {
    switch (pub->algorithm()) {
      case KeyAlgorithm::kRSA:
      case KeyAlgorithm::kECDSA:
      case KeyAlgorithm::kEd25519:
      case KeyAlgorithm::kDSA: return pub;
      // Other algorithms leave the switch and end at the unsupported type error below.
      default: break;
    }
  } else if (auto agent = std::dynamic_pointer_cast<const AgentKey>(key)) {
    // An agent key is parsed from its blob and sent through this function again. ParsePublicKey
    // does not build an AgentKey, so the recursion ends.
    auto parsed = ParsePublicKey(agent->blob());
    if (!parsed.ok()) return parsed.error();
    return CryptoPublicKey(*parsed);
  } else if (auto ssh = std::dynamic_pointer_cast<const SshPublicKey>(key)) {
    return ssh->ToPublicKey();
  } else if (auto other = std::dynamic_pointer_cast<const SshOtherPublicKey>(key)) {
    return CryptoSKPublicKey(other->type(), other->blob());
  } else if (auto cert = std::dynamic_pointer_cast<const SshCertificate>(key)) {
    return CryptoSKPublicKey(cert->type(), cert->blob());
  }
  // A null key fails every cast above and arrives here, hence the "nil".
  return Error(fmt::format("unsupported public key type {}", key ? key->TypeName() : "nil"));
}

}  // namespace trel::crypto::sshutil
