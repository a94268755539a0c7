#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "confighome/confighome.h"
#include "errs/errs.h"

namespace trel::confighome {
namespace {

constexpr char kContextsFileHint[] = "; check your $TRELPATH/contexts.json file";

// Keys that select a context; they cannot be set from inside one.
constexpr const char* kReservedKeys[] = {"context", "profile", "authority"};

// Merges the JSON object of `path` into `config`. A missing file adds
// nothing.
base::Status MergeDefaults(const std::string& path, std::map<std::string, base::Json>* config) {
  auto content = base::ReadFile(path, base::kConfigFileLimit);
  if (!content.ok()) {
    if (content.error().sys_errno() == ENOENT) return base::Status::Ok();
    return *errs::FileError(content.error(), path);
  }
  auto doc = base::ParseJson(*content);
  if (!doc.ok()) return base::Error::Wrap("error parsing " + path, doc.error());
  if (doc->is_null()) return base::Status::Ok();
  if (!doc->is_object()) {
    return base::Error::Wrap("error parsing " + path,
                             base::Error("expected a JSON object, got " + base::JsonTypeName(*doc)));
  }
  for (const auto& [key, value] : doc->items()) (*config)[key] = value;
  return base::Status::Ok();
}

}  // namespace

base::Status ValidateContext(const Context* ctx) {
  if (ctx == nullptr) return base::Error(fmt::format("context cannot be nil{}", kContextsFileHint));
  return ctx->Validate();
}

base::Status Context::Validate() const {
  if (authority.empty()) {
    return base::Error(fmt::format("context cannot have an empty authority value{}",
                                   kContextsFileHint));
  }
  if (profile.empty()) {
    return base::Error(fmt::format("context cannot have an empty profile value{}",
                                   kContextsFileHint));
  }
  return base::Status::Ok();
}

std::string Context::Path() const { return base::JoinPath({BaseDir(), "authorities", authority}); }

std::string Context::ProfilePath() const {
  return base::JoinPath({BaseDir(), "profiles", profile});
}

std::string Context::DefaultsFile() const {
  return base::JoinPath({Path(), "config", "defaults.json"});
}

std::string Context::ProfileDefaultsFile() const {
  return base::JoinPath({ProfilePath(), "config", "defaults.json"});
}

base::Status Context::Load() {
  config.clear();
  // Profile values override authority values.
  for (const std::string& file : {DefaultsFile(), ProfileDefaultsFile()}) {
    TREL_RETURN_IF_ERROR(MergeDefaults(file, &config));
  }
  for (const char* key : kReservedKeys) {
    if (config.erase(key) > 0) {
      std::fputs(fmt::format("cannot set '{}' attribute in config files\n", key).c_str(), stderr);
    }
  }
  return base::Status::Ok();
}

base::Status CtxState::SetCurrent(const std::string& name) {
  auto it = contexts_.find(name);
  if (it == contexts_.end()) {
    current_.reset();
    return base::Error(fmt::format("could not load context '{}'", name));
  }
  current_ = it->second;
  // The context stays current even when loading its configuration fails.
  if (current_->config.empty()) return current_->Load();
  return base::Status::Ok();
}

}  // namespace trel::confighome
