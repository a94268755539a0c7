/*
 * Checks contexts, builds the configuration of the current one and records which one was chosen.
 * CtxState::SetCurrent picks a Context from contexts_ and has it load its two defaults files into
 * its own config map, which GetConfig then hands to readers. PromptContext puts a choice in front
 * of SetCurrent and SaveCurrent. LoadVintage fills config_ from a single file instead, and
 * GetConfig returns that map only when there are no contexts and none is current. One of these
 * loading paths has to run before GetConfig has values to give.
 */
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "confighome/confighome.h"
#include "errs/errs.h"
#include "tmpl/value.h"
#include "ui/ui.h"

namespace trel::confighome {
namespace {

constexpr char kContextsFileHint[] = "; check your $TRELPATH/contexts.json file";

// Keys that select a context; they cannot be set from inside one.
constexpr const char* kReservedKeys[] = {"context", "profile", "authority"};

// Reads the file; nullopt when it does not exist.
base::Result<std::optional<std::string>> ReadOptional(const std::string& path) {
  auto content = base::ReadFile(path, base::kConfigFileLimit);
  if (!content.ok()) {
    // Only ENOENT counts as absence. Another read error, such as EACCES, is returned, so an
    // unreadable file is not mistaken for an empty configuration.
    if (content.error().sys_errno() == ENOENT) return std::optional<std::string>();
    return *errs::FileError(content.error(), path);
  }
  return std::optional<std::string>(std::move(*content));
}

// Merges the JSON object `content` of `path` into `config`.
base::Status MergeObject(const std::string& path, const std::string& content, ConfigMap* config) {
  auto doc = base::ParseJson(content);
  if (!doc.ok()) return base::Error::Wrap("error parsing " + path, doc.error());
  // A file holding just null counts as empty, while a list or a number at the top level is an
  // error.
  if (doc->is_null()) return base::Status::Ok();
  if (!doc->is_object()) {
    return base::Error::Wrap("error parsing " + path, base::Error("expected a JSON object, got " +
                                                                  base::JsonTypeName(*doc)));
  }
  // Values are replaced whole, not merged in depth: {"a":{"x":1}} followed by {"a":{"y":2}} leaves
  // only y under a.
  for (const auto& [key, value] : doc->items()) (*config)[key] = value;
  return base::Status::Ok();
}

// Merges the JSON object of `path` into `config`. A missing file adds
// nothing.
base::Status MergeDefaults(const std::string& path, ConfigMap* config) {
  auto content = ReadOptional(path);
  if (!content.ok()) return content.error();
  if (!content->has_value()) return base::Status::Ok();
  return MergeObject(path, **content, config);
}

}  // namespace

base::Status ValidateContext(const Context* ctx) {
  if (ctx == nullptr) return base::Error(fmt::format("context cannot be nil{}", kContextsFileHint));
  return ctx->Validate();
}

// The authority is tested first, so a context lacking both values reports just the authority.
base::Status Context::Validate() const {
  if (authority.empty()) {
    return base::Error(
        fmt::format("context cannot have an empty authority value{}", kContextsFileHint));
  }
  if (profile.empty()) {
    return base::Error(
        fmt::format("context cannot have an empty profile value{}", kContextsFileHint));
  }
  return base::Status::Ok();
}

// Contexts naming the same authority share this directory and therefore its defaults file.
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

// Rebuilds config from nothing, so keys since removed from the files do not linger. The first file
// that fails ends the load with its error.
base::Status Context::Load() {
  config.clear();
  // Profile values override authority values.
  for (const std::string& file : {DefaultsFile(), ProfileDefaultsFile()}) {
    TREL_RETURN_IF_ERROR(MergeDefaults(file, &config));
  }
  // Runs after both merges, so a reserved key is dropped whichever file held it, and is reported
  // once even if both did.
  for (const char* key : kReservedKeys) {
    if (config.erase(key) > 0) {
      // The line is only a notice: a failure to print it changes nothing.
      (void)ui::Printf("cannot set '%s' attribute in config files\n", key);
    }
  }
  return base::Status::Ok();
}

base::Status CtxState::SetCurrent(const std::string& name) {
  auto it = contexts_.find(name);
  if (it == contexts_.end()) {
    // An unknown name also drops the context that was current, so its values are not served after
    // a failed switch.
    current_.reset();
    return base::Error(fmt::format("could not load context '{}'", name));
  }
  current_ = it->second;
  // The context stays current even when loading its configuration fails.
  if (current_->config.empty()) return current_->Load();
  return base::Status::Ok();
}

base::Status CtxState::LoadVintage(const std::string& path) {
  const std::string file = path.empty() ? DefaultsFile() : path;
  auto content = ReadOptional(file);
  if (!content.ok()) return content.error();
  if (!content->has_value()) return base::Status::Ok();
  // Starts from an empty map, dropping the values of an earlier file. A missing file returned
  // above and leaves config_ as it was, whereas one that fails to parse leaves it present but
  // empty.
  config_.emplace();
  return MergeObject(file, **content, &*config_);
}

// A null pointer without an error means that no configuration was loaded. Otherwise the pointer
// refers to the map held by the current context or by this state, not to a copy.
base::Result<const ConfigMap*> CtxState::GetConfig() const {
  if (current_ != nullptr) return &current_->config;
  if (!contexts_.empty()) {
    return base::Error("cannot get context configuration; no current context set");
  }
  return config_.has_value() ? &*config_ : nullptr;
}

base::Status CtxState::PromptContext(const ui::PromptIo& io) {
  // Both lists are filled in the same pass, so the index of the selected item also finds its name.
  std::vector<std::string> names;
  std::vector<tmpl::Value> items;
  for (const auto& [name, ctx] : contexts_) {
    names.push_back(name);
    tmpl::Value context = tmpl::Value::Object({{"Name", tmpl::Value(ctx->name)},
                                               {"Profile", tmpl::Value(ctx->profile)},
                                               {"Authority", tmpl::Value(ctx->authority)}},
                                              "Context");
    items.push_back(
        tmpl::Value::Object({{"Name", tmpl::Value(name)}, {"Context", context}}, "contextSelect"));
  }
  std::string chosen;
  if (items.size() == 1) {
    chosen = names[0];
    TREL_RETURN_IF_ERROR(ui::PrintSelected("Context", tmpl::Value(chosen)));
  } else {
    auto choice = ui::Select("Select a context for 'trel':", items,
                             {ui::WithSelectTemplates(ui::NamedSelectTemplates("Context"))}, io);
    if (!choice.ok()) return choice.error();
    chosen = names[choice->index];
  }
  // The choice is saved only once SetCurrent succeeds, so a context whose files fail to load is
  // not recorded.
  TREL_RETURN_IF_ERROR(SetCurrent(chosen));
  return SaveCurrent(chosen);
}

base::Status CtxState::SaveCurrent(const std::string& name) const {
  // Keeps an unknown name out of the file. For a known context "dev" the document written is
  // {"context":"dev"}.
  if (contexts_.find(name) == contexts_.end()) {
    return base::Error(fmt::format("context '{}' not found", name));
  }
  base::JsonWriter doc(base::JsonWriter::Layout::kCompact);
  doc.BeginObject();
  doc.Key("context");
  doc.String(name);
  doc.EndObject();
  const std::string file = CurrentContextFile();
  base::Status written = base::WriteFile(file, doc.str(), 0644);
  if (!written.ok()) return *errs::FileError(written.error(), file);
  return base::Status::Ok();
}

}  // namespace trel::confighome
