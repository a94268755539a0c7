/*
 * Keeps the process-wide table of certificate service constructors and converts service options to
 * and from JSON. Register and the lookup both pass the type through NormalForm, so callers may
 * differ in letter case or leave the type empty and still meet at the same entry.
 * Options::Validate asks that table whether a type is known, so its answer depends on registration
 * having run first. FromJson does not consult the table; a caller that wants the type checked
 * calls Validate afterwards.
 */
#include "crypto/cas/cas.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/ascii.h"
#include "base/json_writer.h"

namespace trel::crypto::cas {
namespace {

struct Registry {
  // Guards funcs: Register takes it exclusively, lookups share it.
  std::shared_mutex mu;
  std::map<std::string, CertificateAuthorityServiceNewFunc, std::less<>> funcs;
};

Registry& GetRegistry() {
  static Registry* r = new Registry();  // never destroyed: used until exit
  return *r;
}

// "SoftCAS", "softcas" and "" all give "softcas".
std::string NormalForm(std::string_view type) {
  return type.empty() ? std::string(kSoftCAS) : base::AsciiLower(type);
}

// The type is written even when empty; the other members appear only when they have text, in the
// fixed order of the table.
void WriteIssuer(base::JsonWriter* w, const CertificateIssuer& ci) {
  w->BeginObject();
  w->Key("type");
  w->String(ci.type);
  const std::pair<const char*, const std::string*> optional[] = {{"provisioner", &ci.provisioner},
                                                                 {"crt", &ci.certificate},
                                                                 {"key", &ci.key},
                                                                 {"password", &ci.password}};
  for (const auto& [key, value] : optional) {
    if (value->empty()) continue;
    w->Key(key);
    w->String(*value);
  }
  w->EndObject();
}

}  // namespace

Chain CloneChain(const Chain& chain) {
  Chain out;
  out.reserve(chain.size());
  for (const auto& c : chain) out.push_back(c.Clone());
  return out;
}

std::string Type::String() const { return NormalForm(value); }

void Register(std::string_view type, CertificateAuthorityServiceNewFunc fn) {
  Registry& r = GetRegistry();
  std::unique_lock lock(r.mu);
  r.funcs[NormalForm(type)] = std::move(fn);
}

std::optional<CertificateAuthorityServiceNewFunc> LoadCertificateAuthorityServiceNewFunc(
    std::string_view type) {
  Registry& r = GetRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.funcs.find(NormalForm(type));
  if (it == r.funcs.end()) return std::nullopt;
  // Returns a copy of the function, so the caller runs the constructor after the lock is released,
  // and a later Register cannot change it underneath.
  return it->second;
}

base::Status Options::Validate() const {
  if (LoadCertificateAuthorityServiceNewFunc(type)) return base::Status::Ok();
  // Names the normal form, so an empty type with nothing registered reads "unsupported cas type
  // softcas".
  return base::Error("unsupported cas type " + NormalForm(type));
}

bool Options::Is(std::string_view t) const { return NormalForm(type) == NormalForm(t); }

base::Status Validate(const Options* options) {
  return options != nullptr ? options->Validate() : Options{}.Validate();
}

bool Is(const Options* options, std::string_view type) {
  // Null options behave like an empty type, so this is true for "" and for "softcas" in any case.
  return options != nullptr ? options->Is(type) : NormalForm("") == NormalForm(type);
}

std::string Options::ToJson() const {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("type");
  // Written as stored, not in normal form, so "SoftCAS" keeps its capitals.
  w.String(type);
  const std::pair<const char*, const std::string*> before[] = {
      {"certificateAuthority", &certificate_authority},
      {"certificateAuthorityFingerprint", &certificate_authority_fingerprint}};
  for (const auto& [key, value] : before) {
    if (value->empty()) continue;
    w.Key(key);
    w.String(*value);
  }
  // Depends on the issuer being present, not on its contents: an issuer with no text in it is
  // still written, as an object with an empty type.
  if (certificate_issuer) {
    w.Key("certificateIssuer");
    WriteIssuer(&w, *certificate_issuer);
  }
  if (!credentials_file.empty()) {
    w.Key("credentialsFile");
    w.String(credentials_file);
  }
  if (!config.empty()) {
    // Raw JSON: a config that does not parse was refused on reading.
    if (auto parsed = base::ParseJson(config); parsed.ok()) {
      w.Key("config");
      base::WriteJson(w, *parsed);
    }
  }
  w.EndObject();
  return std::move(w).Take();
}

// Reads only the keys named here and does not look at others. The first field that fails to decode
// ends the reading with its error, and no partly filled Options is returned.
base::Result<Options> Options::FromJson(const base::Json& value) {
  TREL_RETURN_IF_ERROR(base::RequireObject(value, "cas options"));
  Options o;
  const std::pair<const char*, std::string*> fields[] = {
      {"type", &o.type},
      {"certificateAuthority", &o.certificate_authority},
      {"certificateAuthorityFingerprint", &o.certificate_authority_fingerprint},
      {"credentialsFile", &o.credentials_file}};
  for (const auto& [key, dest] : fields) {
    TREL_RETURN_IF_ERROR(base::DecodeString(value, key, dest));
  }
  // An explicit null is treated like a missing key and leaves certificate_issuer unset.
  if (const base::Json* ci = base::FindMember(value, "certificateIssuer");
      ci != nullptr && !ci->is_null()) {
    TREL_RETURN_IF_ERROR(base::RequireObject(*ci, "certificateIssuer"));
    CertificateIssuer issuer;
    // The table points into the local issuer, so the issuer is moved into the options only after
    // the loop has filled it.
    const std::pair<const char*, std::string*> ci_fields[] = {{"type", &issuer.type},
                                                              {"provisioner", &issuer.provisioner},
                                                              {"crt", &issuer.certificate},
                                                              {"key", &issuer.key},
                                                              {"password", &issuer.password}};
    for (const auto& [key, dest] : ci_fields) {
      TREL_RETURN_IF_ERROR(base::DecodeString(*ci, key, dest));
    }
    o.certificate_issuer = std::move(issuer);
  }
  if (const base::Json* config = base::FindMember(value, "config");
      config != nullptr && !config->is_null()) {
    // The value is kept as compact text rather than as a parsed tree, so the spacing of the source
    // is not preserved. ToJson parses this text again when writing.
    base::JsonWriter raw(base::JsonWriter::Layout::kCompact);
    base::WriteJson(raw, *config);
    o.config = std::move(raw).Take();
  }
  return o;
}

}  // namespace trel::crypto::cas
