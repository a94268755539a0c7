/*
 * Gives command options their values from environment variable names and from the loaded
 * configuration. SetEnvVar walks the command tree beforehand, naming variables through getEnvVar
 * and installing getConfigVars as the hook. When a command starts, that hook first settles which
 * configuration CtxState holds and then calls Apply, which turns each matching value into text
 * with ConfigValueText and sets the option. The order matters, because Apply reads whatever
 * GetConfig returns at that moment.
 */
#include "confighome/env_var.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "base/float_text.h"
#include "confighome/confighome.h"

namespace trel::confighome {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string getEnvVar(std::string_view name) {
  // Without a comma find returns npos and substr keeps the whole name.
  std::string_view first = name.substr(0, name.find(','));
  std::string out = "TREL_";
  for (char c : Trim(first)) {
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    out += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string getFlagEnvVar(const cli::Flag& flag) {
  std::string out;
  for (const std::string& var : flag.info().env_vars) {
    if (!out.empty()) out += ',';
    out += var;
  }
  return out;
}

void SetEnvVar(cli::Command* command) {
  if (command == nullptr) return;
  // A hook the command already has is kept, and such a command does not get its options filled
  // through this one.
  if (!command->before && command->action) command->before = getConfigVars;
  for (auto& flag : command->flags) {
    std::string names;
    for (const std::string& n : flag->Names()) names += (names.empty() ? "" : ",") + n;
    std::string var = getEnvVar(names);
    // An option with its own variables is left alone, including one marked with kIgnoreEnvVar.
    // This also makes a second pass over the tree harmless to names given by the first.
    if (!flag->info().env_vars.empty()) continue;
    // The variable is set on a copy, so other holders of the same option object do not see the
    // change.
    std::shared_ptr<cli::Flag> copy = flag->Clone();
    if (copy == nullptr) continue;  // a kind that cannot be prepared
    copy->set_env_vars({var});
    flag = std::move(copy);
  }
  for (cli::Command& sub : command->subcommands) SetEnvVar(&sub);
}

base::Status getConfigVars(cli::Context& ctx) {
  if (ctx.Bool("no-context")) return base::Status::Ok();
  CtxState& state = State();
  if (state.Enabled()) {
    // An explicit option wins even over a context that is already current; the prompt is the last
    // resort.
    if (ctx.IsSet("context")) {
      TREL_RETURN_IF_ERROR(state.SetCurrent(ctx.String("context")));
    } else if (state.current() == nullptr) {
      TREL_RETURN_IF_ERROR(state.PromptContext());
    }
  } else if (std::string config = ctx.GlobalString("config"); !config.empty()) {
    // A missing file is no failure; an unreadable one is left for the
    // configuration's users to meet.
    (void)state.LoadVintage(config);
  }
  // Tested after the context is settled, so this command may still select or prompt for one, but
  // its options are not filled.
  if (Lower(Trim(ctx.CommandName())) == "ca bootstrap-helper") return base::Status::Ok();
  return state.Apply(ctx);
}

base::Status CtxState::Apply(cli::Context& ctx) const {
  auto config = GetConfig();
  if (!config.ok()) return config.error();
  const ConfigMap* values = *config;
  // Copied: setting an option must not disturb the list being walked.
  const cli::FlagList flags = ctx.flags().flags();
  for (const auto& flag : flags) {
    // The names are compared as one joined text, so the marker works only as the option's sole
    // variable.
    if (getFlagEnvVar(*flag) == kIgnoreEnvVar) continue;
    // Names are tried in order and the first one found in the configuration is used. With names
    // "ca-url" and "u", a configuration holding only "u" still fills the option.
    for (const std::string& raw : flag->Names()) {
      std::string name(Trim(raw));
      if (ctx.IsSet(name)) break;
      if (values == nullptr) continue;
      auto it = values->find(name);
      if (it == values->end()) continue;
      // A value the option cannot take is dropped; it keeps its value.
      (void)ctx.Set(name, ConfigValueText(it->second));
      break;
    }
  }
  return base::Status::Ok();
}

// Nested values recurse and strings are not quoted: {"b":["x",true],"a":null} gives map[a:<nil>
// b:[x true]].
std::string ConfigValueText(const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::string: return value.get<std::string>();
    case base::Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
    case base::Json::value_t::number_float: return base::FormatFloat(value.get<double>());
    case base::Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ' ';
        out += ConfigValueText(value[i]);
      }
      return out + "]";
    }
    case base::Json::value_t::object: {
      std::vector<std::string> keys;
      for (const auto& item : value.items()) keys.push_back(item.key());
      // Sorting fixes the order of the text independently of how the object stores its keys.
      std::sort(keys.begin(), keys.end());
      std::string out = "map[";
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ' ';
        out += keys[i] + ":" + ConfigValueText(value.at(keys[i]));
      }
      return out + "]";
    }
    default: return "<nil>";
  }
}

}  // namespace trel::confighome
