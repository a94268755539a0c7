/*
 * Runs a command line in two levels: App::Run handles the global options and picks a command, then
 * RunCommand handles that command's options, hook and action. Both levels parse through ParseLevel
 * and wrap the outcome in a Context, which is what hooks and actions receive. The global FlagSet
 * is passed down by reference, so a change made to it by the application's hook is what the
 * command reads. Usage errors are printed here and also returned, while hook and action errors are
 * returned unprinted.
 */
#include "cli/app.h"

#include <span>

#include "cli/help.h"
#include "cli/parser.h"

namespace trel::cli {

void DefaultVersionPrinter(Context& ctx) {
  ctx.out() << ctx.app().name << " version " << ctx.app().version << "\n";
}

const std::shared_ptr<const BoolFlag>& HelpFlag() {
  // The pointer is created on the first call and never deleted, so the returned reference stays
  // valid while other statics are destroyed at exit.
  static const auto* flag = new std::shared_ptr<const BoolFlag>(std::make_shared<const BoolFlag>(
      FlagInfo{.name = "help", .aliases = {"h"}, .usage = "show help"}));
  return *flag;
}

const std::shared_ptr<const BoolFlag>& VersionFlag() {
  static const auto* flag = new std::shared_ptr<const BoolFlag>(std::make_shared<const BoolFlag>(
      FlagInfo{.name = "version", .aliases = {"v"}, .usage = "print the version"}));
  return *flag;
}

std::vector<std::string> Command::Names() const {
  std::vector<std::string> names{name};
  names.insert(names.end(), aliases.begin(), aliases.end());
  return names;
}

bool Command::HasName(std::string_view n) const {
  if (n == name) return true;
  for (const auto& a : aliases) {
    if (n == a) return true;
  }
  return false;
}

// The first match in list order wins, by name or alias. The result points into `commands`, so
// adding a command afterwards can leave it dangling.
const Command* App::FindCommand(std::string_view n) const {
  for (const auto& c : commands) {
    if (c.HasName(n)) return &c;
  }
  return nullptr;
}

namespace {

Command HelpCommand() {
  return Command{
      .name = "help",
      .aliases = {"h"},
      .usage = "Shows a list of commands or help for one command",
      .args_usage = "[command]",
  };
}

// The help for `topic` (the first argument), or the application help when
// there is none.
base::Result<int> ShowHelpTopic(const App& app, const std::vector<std::string>& args) {
  // Arguments after the first are ignored.
  if (args.empty()) {
    PrintAppHelp(app, *app.out);
    return 0;
  }
  if (const Command* c = app.FindCommand(args[0])) {
    PrintCommandHelp(app, *c, *app.out);
    return 0;
  }
  *app.err << "No help topic for '" << args[0] << "'\n";
  // An unknown topic is a successful Result holding 3, not an error, so the caller has nothing
  // more to print.
  return kExitNoHelpTopic;
}

base::Result<int> StatusOf(base::Status s) {
  if (!s.ok()) return s.error();
  return 0;
}

// Parses the options of one level; the environment fills what was not given.
base::Result<std::vector<std::string>> ParseLevel(const App& app, FlagSet& set,
                                                  std::span<const std::string> args,
                                                  ParseMode mode) {
  auto rest = Parse(set, args, mode);
  if (!rest.ok()) return rest;
  // The environment comes after the command line because it must know which options were given. A
  // bad value there fails the level just like a bad argument.
  TREL_RETURN_IF_ERROR(set.ApplyEnvironment(app.getenv));
  return rest;
}

base::Result<int> RunCommand(const App& app, const Command& command, bool framework_help,
                             FlagSet& global, std::span<const std::string> args) {
  // The help option goes into a local copy, so `command` itself, which the help printer receives,
  // does not list it.
  FlagList flags = command.flags;
  flags.push_back(HelpFlag());
  FlagSet set(flags);
  auto rest = ParseLevel(app, set, args, ParseMode::kInterspersed);
  if (!rest.ok()) {
    *app.out << "Incorrect Usage: " << rest.error().Text() << "\n\n";
    PrintCommandHelp(app, command, *app.out);
    return rest.error();
  }
  Context ctx(app, &command, set, global, std::move(rest).value());
  // Help is answered before the hook and the action, so it works even where the hook would fail.
  if (ctx.Bool(HelpFlag()->name())) {
    PrintCommandHelp(app, command, *app.out);
    return 0;
  }
  // The framework's own help command is always the last one.
  if (framework_help && &command == &app.commands.back()) return ShowHelpTopic(app, ctx.Args());
  // The framework's help command has returned by now, so this hook belongs to a command of the
  // application.
  if (command.before) {
    base::Status s = command.before(ctx);
    if (!s.ok()) return s.error();
  }
  if (!command.action) {
    PrintCommandHelp(app, command, *app.out);
    return 0;
  }
  base::Status s = command.action(ctx);
  if (!s.ok()) return s.error();
  // A status set through the context counts only when the action returned no error.
  return ctx.exit_status();
}

}  // namespace

base::Result<int> App::Run(const std::vector<std::string>& args) const {
  // The run works on a copy that holds the framework's additions, so that
  // help output and actions see the same application.
  App app = *this;
  // The base name is what follows the last slash: in "/usr/bin/tool" the slash is at 8, and the
  // text from 9 on is "tool".
  if (app.name.empty() && !args.empty()) {
    size_t slash = args[0].rfind('/');
    app.name = slash == std::string::npos ? args[0] : args[0].substr(slash + 1);
  }
  if (app.help_name.empty()) app.help_name = app.name;
  // This test must precede the push below, or it would find the framework's own command. An alias
  // "help" on an application command also counts as a match.
  const bool framework_help = app.FindCommand("help") == nullptr;
  // Appending at the end lets RunCommand recognise this command by address, and lets an
  // application command that uses "h" be found first. Command pointers may be taken only after
  // this push, which can reallocate the vector.
  if (framework_help) app.commands.push_back(HelpCommand());
  app.flags.push_back(HelpFlag());
  app.flags.push_back(VersionFlag());

  std::span<const std::string> rest(args);
  // With no arguments at all there is no program name to skip, and subspan(1) on an empty span is
  // undefined.
  if (!rest.empty()) rest = rest.subspan(1);

  FlagSet global(app.flags);
  auto positional = ParseLevel(app, global, rest, ParseMode::kStopAtArgument);
  if (!positional.ok()) {
    *app.out << "Incorrect Usage. " << positional.error().Text() << "\n\n";
    PrintAppHelp(app, *app.out);
    return positional.error();
  }
  Context ctx(app, nullptr, global, global, positional.value());

  if (ctx.Bool(HelpFlag()->name())) {
    PrintAppHelp(app, *app.out);
    return 0;
  }
  // When both options are given, help has already returned, so it wins over the version.
  if (ctx.Bool(VersionFlag()->name())) {
    if (app.print_version) {
      app.print_version(ctx);
    } else {
      DefaultVersionPrinter(ctx);
    }
    return 0;
  }
  // This hook runs before the command is looked up, so it also runs ahead of the help command and
  // of an unknown name.
  if (app.before) {
    base::Status s = app.before(ctx);
    if (!s.ok()) return s.error();
  }
  // The span given to RunCommand views this vector, which `ctx` owns and keeps alive until the
  // command returns.
  const std::vector<std::string>& words = ctx.Args();
  if (!words.empty()) {
    if (const Command* c = app.FindCommand(words[0])) {
      return RunCommand(app, *c, framework_help, global,
                        std::span<const std::string>(words).subspan(1));
    }
  }
  // A first word that names no command is not rejected here: the action receives it as an ordinary
  // argument. Without an action it becomes a help topic, so "tool foo" reports no topic for foo
  // and yields 3, while plain "tool" shows the application help.
  if (app.action) return StatusOf(app.action(ctx));
  return ShowHelpTopic(app, words);
}

}  // namespace trel::cli
