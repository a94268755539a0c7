/*
 * Maps a key manager type to the function that creates it, and reads, writes and checks the
 * options that choose the type. Creating a manager runs in order: validate the explicit type,
 * settle the effective type, look up its function, call it. The function must have been registered
 * before that. Type names are lowercased for registration and lookup, so their case does not
 * matter.
 */
#include "crypto/kms/kms.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/ascii.h"
#include "base/json_writer.h"
#include "crypto/kms/uri.h"

namespace trel::crypto::kms {
namespace {

// These names pass validation even when no function is registered for them; New then reports the
// type as unsupported. The empty name is listed because options may leave the type unset.
constexpr std::array<std::string_view, 10> kKnownTypes = {
    "",        "softkms",     "cloudkms", "awskms", "pkcs11",
    "yubikey", "sshagentkms", "azurekms", "capi",   "tpmkms"};

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, KeyManagerNewFunc, std::less<>> funcs;
};

Registry& GetRegistry() {
  static Registry* r = new Registry();  // never destroyed: used until exit
  return *r;
}

}  // namespace

std::optional<KeyManagerNewFunc> LoadKeyManagerNewFunc(std::string_view type) {
  Registry& r = GetRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.funcs.find(base::AsciiLower(type));
  if (it == r.funcs.end()) return std::nullopt;
  // Returns a copy, so the caller runs the function after the lock is released, and a later
  // Register cannot change it midway.
  return it->second;
}

void Register(std::string_view type, KeyManagerNewFunc fn) {
  Registry& r = GetRegistry();
  std::unique_lock lock(r.mu);
  // Registering a type again replaces its earlier function.
  r.funcs[base::AsciiLower(type)] = std::move(fn);
}

base::Status ValidateType(std::string_view type) {
  const std::string lower = base::AsciiLower(type);
  for (std::string_view known : kKnownTypes) {
    if (lower == known) return base::Status::Ok();
  }
  // Types outside the fixed list count as valid once registered. The lookup takes the registry
  // lock itself, so this must not be called with the lock held.
  if (LoadKeyManagerNewFunc(lower)) return base::Status::Ok();
  return base::Error("unsupported kms type " + std::string(type));
}

base::Result<Type> TypeOf(std::string_view text) {
  auto u = uri::Parse(text);
  if (!u.ok()) return u.error();
  // The scheme alone decides: a URI starting with "AWSKMS:" gives "awskms".
  Type t = base::AsciiLower(u->url.scheme);
  TREL_RETURN_IF_ERROR(ValidateType(t));
  return t;
}

base::Status Options::Validate() const { return ValidateType(type); }

base::Status Validate(const Options* options) {
  return options == nullptr ? base::Status::Ok() : options->Validate();
}

base::Result<Type> Options::GetType() const {
  // An explicit type wins over the URI, even if the two disagree, and is returned with its case as
  // written. With both empty, the default is kSoftKMS.
  if (!type.empty()) return type;
  if (!uri.empty()) return TypeOf(uri);
  return Type(kSoftKMS);
}

std::string Options::ToJson() const {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("type");
  w.String(type);
  const std::pair<const char*, const std::string*> optional[] = {
      {"credentialsFile", &credentials_file},  {"uri", &uri},       {"pin", &pin},
      {"managementKey", &management_key},      {"region", &region}, {"profile", &profile},
      {"storageDirectory", &storage_directory}};
  for (const auto& [key, value] : optional) {
    // Empty fields are left out, whereas "type" is written even when empty.
    if (value->empty()) continue;
    w.Key(key);
    w.String(*value);
  }
  w.EndObject();
  return std::move(w).Take();
}

base::Result<Options> Options::FromJson(const base::Json& value) {
  TREL_RETURN_IF_ERROR(base::RequireObject(value, "kms options"));
  Options o;
  const std::pair<const char*, std::string*> fields[] = {
      {"type", &o.type},       {"credentialsFile", &o.credentials_file},  {"uri", &o.uri},
      {"pin", &o.pin},         {"managementKey", &o.management_key},      {"region", &o.region},
      {"profile", &o.profile}, {"storageDirectory", &o.storage_directory}};
  for (const auto& [key, dest] : fields) {
    // Each pointer leads into o, so values land in place; the first field that fails to decode
    // ends the call and the partly filled options are dropped.
    TREL_RETURN_IF_ERROR(base::DecodeString(value, key, dest));
  }
  return o;
}

std::string SignatureAlgorithmName(SignatureAlgorithm alg) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "unspecified",   "SHA256-RSA",    "SHA384-RSA",    "SHA512-RSA",
      "SHA256-RSAPSS", "SHA384-RSAPSS", "SHA512-RSAPSS", "ECDSA-SHA256",
      "ECDSA-SHA384",  "ECDSA-SHA512",  "Ed25519"};
  const int v = static_cast<int>(alg);
  // The enum value is the index, so the names must stay in the enum's order. Value 10 gives
  // "Ed25519"; 11 is past the end and gives "unknown(11)".
  if (v >= 0 && v < static_cast<int>(kNames.size())) return std::string(kNames[v]);
  return fmt::format("unknown({})", v);
}

std::string ProtectionLevelName(ProtectionLevel level) {
  switch (level) {
    case ProtectionLevel::kUnspecified: return "unspecified";
    case ProtectionLevel::kSoftware: return "software";
    case ProtectionLevel::kHSM: return "hsm";
  }
  // Reached when an integer outside the named levels was cast to the enum.
  return fmt::format("unknown({})", static_cast<int>(level));
}

base::Result<std::unique_ptr<KeyManager>> New(const Context& ctx, const Options& options) {
  // Checks just the explicit type, and an empty one passes; a type taken from the URI is validated
  // inside GetType.
  TREL_RETURN_IF_ERROR(options.Validate());
  auto t = options.GetType();
  if (!t.ok()) return t.error();
  auto fn = LoadKeyManagerNewFunc(*t);
  if (!fn) return base::Error("unsupported kms type '" + *t + "'");
  return (*fn)(ctx, options);
}

}  // namespace trel::crypto::kms
