/*
 * Builds the help command and works out what it was asked to show. helpAction tries the serving
 * and export options in a fixed order, then treats its arguments as a path through the command
 * tree. A topic with subcommands is turned into a small application by createCliApp and printed as
 * one; a leaf is printed as a command under its parent's application. The HTTP action sits in one
 * process-wide slot, which SetHttpHelpAction has to fill before --http can be used.
 */
#include "usage/help.h"

#include <memory>

#include "cli/help.h"
#include "usage/export.h"

namespace trel::usage {

namespace {

// The slot is created at first use and never destroyed, so neither setting it during static
// initialization nor calling it during exit depends on destruction order. It starts empty, which
// helpAction tests for.
HttpHelpActionFunc& HttpAction() {
  static auto* action = new HttpHelpActionFunc;
  return *action;
}

// `count` must not exceed words.size(). For {"ca", "certificate"} a count of 2 gives "ca
// certificate", 1 gives the parent's part "ca", and 0 gives an empty string.
std::string JoinWords(const std::vector<std::string>& words, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

std::string SubName(const std::string& base, const std::string& words) {
  return words.empty() ? base : base + " " + words;
}

}  // namespace

void SetHttpHelpAction(HttpHelpActionFunc action) { HttpAction() = std::move(action); }

cli::Command HelpCommand() {
  using cli::FlagInfo;
  return cli::Command{
      .name = "help",
      .aliases = {"h"},
      .usage = "display help for the specified command or command group",
      .usage_text = "**trel help** <command>",
      .description =
          "**trel help** command displays help for a command or command group.\n\n"
          "## EXAMPLES\n\n"
          "Display help for **trel ca certificate**:\n"
          "'''\n$ trel help ca certificate\n'''\n\n"
          "Display help for **trel ssh**:\n"
          "'''\n$ trel help ssh\n'''",
      .flags =
          {
              std::make_shared<cli::StringFlag>(
                  FlagInfo{.name = "http", .usage = "HTTP service address (e.g., ':8080')"}),
              std::make_shared<cli::StringFlag>(
                  FlagInfo{.name = "html", .usage = "The export <directory> for HTML docs."}),
              std::make_shared<cli::StringFlag>(FlagInfo{
                  .name = "markdown", .usage = "The export <directory> for Markdown docs."}),
              std::make_shared<cli::BoolFlag>(FlagInfo{
                  .name = "report", .usage = "Writes a JSON report to the HTML docs directory."}),
          },
      .action = helpAction,
  };
}

cli::App createCliApp(const cli::Context& ctx, const cli::Command& command) {
  const cli::App& running = ctx.app();
  cli::App app;
  // The full path wins when the caller has set it: a command "ca" with help name "trel ca" becomes
  // an application called "trel ca".
  app.name = command.help_name.empty() ? command.name : command.help_name;
  app.help_name = app.name;
  app.usage = command.usage;
  app.usage_text = command.usage_text;
  app.description = command.description;
  app.args_usage = command.args_usage;
  app.commands = command.subcommands;
  app.flags = command.flags;
  app.action = command.action ? command.action : cli::ActionFunc(helpAction);
  app.version = running.version;
  app.out = running.out;
  app.err = running.err;
  app.getenv = running.getenv;
  // app.commands is a copy, so the running application's commands keep their own help names. "trel
  // ca" turns its child "certificate" into "trel ca certificate".
  for (cli::Command& c : app.commands) c.help_name = app.help_name + " " + c.name;
  return app;
}

base::Status helpAction(cli::Context& ctx) {
  if (ctx.IsSet("http")) {
    // Calling an empty std::function would throw, so the slot is tested first.
    if (!HttpAction()) {
      return base::Error("'" + ctx.HelpName() + " help' cannot serve HTTP in this program");
    }
    return HttpAction()(ctx);
  }
  if (ctx.IsSet("html")) return htmlHelpAction(ctx);
  if (ctx.IsSet("markdown")) return markdownHelpAction(ctx);

  const cli::App& app = ctx.app();
  const std::vector<std::string>& words = ctx.Args();
  if (words.empty()) {
    cli::PrintAppHelp(app, ctx.out());
    return base::Status::Ok();
  }

  // The walk of FindTopic, keeping the parent.
  const std::vector<cli::Command>* list = &app.commands;
  const cli::Command* parent = nullptr;
  // Stops before the last word, which is the topic itself. A word without a match leaves `list`
  // and `parent` alone, so "ca bogus certificate" still looks for "certificate" below "ca".
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    for (const cli::Command& c : *list) {
      if (c.HasName(words[i])) {
        parent = &c;
        list = &c.subcommands;
        break;
      }
    }
  }
  const cli::Command* found = nullptr;
  for (const cli::Command& c : *list) {
    if (c.HasName(words.back())) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) {
    ctx.err() << "No help topic for '" << app.name << " " << JoinWords(words, words.size())
              << "'\n";
    ctx.SetExitStatus(kExitNoHelpTopic);
    return base::Status::Ok();
  }

  // Copied because the help name is changed and `found` points into the running application. The
  // name uses the words as typed, so an alias appears as the user wrote it.
  cli::Command topic = *found;
  topic.help_name = SubName(app.help_name, JoinWords(words, words.size()));
  // `words` is not empty here, so size() - 1 cannot wrap. With a single word the result is the
  // application's help name alone.
  const std::string parent_name = SubName(app.help_name, JoinWords(words, words.size() - 1));
  if (!topic.subcommands.empty()) {
    cli::PrintAppHelp(createCliApp(ctx, topic), ctx.out());
    return base::Status::Ok();
  }
  cli::App parent_app;
  if (parent != nullptr) {
    cli::Command p = *parent;
    // Must be set before createCliApp, which derives the application's name and its children's
    // help names from it.
    p.help_name = parent_name;
    parent_app = createCliApp(ctx, p);
  } else {
    parent_app = app;
    parent_app.help_name = parent_name;
  }
  cli::PrintCommandHelp(parent_app, topic, ctx.out());
  return base::Status::Ok();
}

}  // namespace trel::usage
