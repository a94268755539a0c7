/*
 * Gives hooks and actions typed access to two option sets, the current level's and the
 * application's, through the same three readers. Each reader finds the stored Value by name and
 * casts it to the kind asked for. Writes go straight to the referenced set, so other contexts that
 * share the set see them.
 */
#include "cli/context.h"

#include "cli/app.h"

namespace trel::cli {

namespace {

std::string ReadString(const FlagSet& set, std::string_view name) {
  // A cast of a null pointer is null, so a missing option and one of another kind both end in the
  // empty result. An integer option reads as empty text here, even when it was given.
  const auto* v = dynamic_cast<const StringValue*>(set.Find(name));
  return v ? v->value() : std::string();
}

bool ReadBool(const FlagSet& set, std::string_view name) {
  // Switches that default to true also store a BoolValue, so they are read here too.
  const auto* v = dynamic_cast<const BoolValue*>(set.Find(name));
  return v && v->value();
}

std::vector<std::string> ReadSlice(const FlagSet& set, std::string_view name) {
  // Integer lists use a different value class and read as empty here.
  const auto* v = dynamic_cast<const StringSliceValue*>(set.Find(name));
  return v ? v->value() : std::vector<std::string>();
}

}  // namespace

// Only the arguments are owned; the application, command and both sets must outlive the context.
Context::Context(const App& app, const Command* command, FlagSet& flags, FlagSet& global,
                 std::vector<std::string> args)
    : app_(app), command_(command), flags_(flags), global_(global), args_(std::move(args)) {}

const std::string& Context::HelpName() const { return app_.help_name; }

// This is the command's main name, even when the user typed an alias.
std::string Context::CommandName() const { return command_ ? command_->name : std::string(); }

std::string Context::String(std::string_view name) const { return ReadString(flags_, name); }
bool Context::Bool(std::string_view name) const { return ReadBool(flags_, name); }
std::vector<std::string> Context::StringSlice(std::string_view name) const {
  return ReadSlice(flags_, name);
}
bool Context::IsSet(std::string_view name) const { return flags_.IsSet(name); }
base::Status Context::Set(std::string_view name, std::string_view value) {
  return flags_.Set(name, value);
}

std::string Context::GlobalString(std::string_view name) const { return ReadString(global_, name); }
bool Context::GlobalBool(std::string_view name) const { return ReadBool(global_, name); }
std::vector<std::string> Context::GlobalStringSlice(std::string_view name) const {
  return ReadSlice(global_, name);
}
bool Context::GlobalIsSet(std::string_view name) const { return global_.IsSet(name); }
base::Status Context::GlobalSet(std::string_view name, std::string_view value) {
  return global_.Set(name, value);
}

std::ostream& Context::out() const { return *app_.out; }
std::ostream& Context::err() const { return *app_.err; }

}  // namespace trel::cli
