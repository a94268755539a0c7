/*
 * Renders help pages by walking the command tree, as HTML or as Markdown. Both exports have the
 * same shape: the action makes the root page, then passes each top-level command to a function
 * that calls itself for subcommands, adding one directory level and one word of help name each
 * time. A page is built in a string stream and saved only once rendering has succeeded, so a
 * layout error leaves no partial page file. HTML pages can also feed one report, which is saved
 * after the walk.
 */
#include "usage/export.h"

#include <sstream>

#include "base/file.h"
#include "base/path.h"
#include "errs/errs.h"
#include "usage/help.h"
#include "usage/html.h"
#include "usage/style.h"

namespace trel::usage {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0666;

// An ok status carries no error to convert, so it is returned before error() is read.
base::Status FileStatus(const base::Status& s, std::string_view path) {
  if (s.ok()) return s;
  return *errs::FileError(s.error(), path);
}

base::Status WritePage(const std::string& path, const std::string& content) {
  return FileStatus(base::WriteFile(path, content, kFileMode), path);
}

// Works on a copy because the command tree is const. Callers pass the result as a temporary, which
// lives until the recursive call returns, long enough for the page data that points at it.
cli::Command WithHelpName(const cli::Command& command, std::string help_name) {
  cli::Command c = command;
  c.help_name = std::move(help_name);
  return c;
}

}  // namespace

// Returns the body apart from the page, so the report measures the content without the fixed head
// and tail.
base::Result<std::string> htmlHelpPrinter(std::ostream& w, PageLayout layout,
                                          const PageData& data) {
  auto markdown = helpPreprocessor(w, layout, data, true);
  if (!markdown.ok()) return markdown.error();
  std::string html = RenderHTML(*markdown);
  w << kHtmlHead << html << kHtmlTail;
  return html;
}

base::Status markdownHelpPrinter(std::ostream& w, PageLayout layout, std::string_view parent,
                                 const PageData& data) {
  auto markdown = helpPreprocessor(w, layout, data, true);
  if (!markdown.ok()) return markdown.error();
  w << "---\nlayout: auto-doc\ncategory: reference\ntitle: " << data.HelpName()
    << "\nmenu:\n  docs:\n";
  if (!parent.empty()) w << "    parent: " << parent << "\n";
  // A single command's page gets no children list. When command is null, app is dereferenced, so
  // the page data must have one of the two set.
  if (data.command == nullptr && !data.app->commands.empty()) {
    w << "    children:\n";
    for (const cli::Command& c : data.app->commands) w << "      - " << c.name << "\n";
  }
  w << "---\n\n" << *markdown;
  return base::Status::Ok();
}

const cli::Command* FindTopic(const std::vector<cli::Command>& commands,
                              const std::vector<std::string>& words) {
  if (words.empty()) return nullptr;
  // Narrows the search one word at a time. For the words a, x, b, where x matches nothing, the
  // list stays at the subcommands of a and b is looked up there. The result points into the
  // caller's tree and is valid only as long as that is unchanged.
  const std::vector<cli::Command>* list = &commands;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    for (const cli::Command& c : *list) {
      if (c.HasName(words[i])) {
        list = &c.subcommands;
        // Without the break, a later sibling with the same name or alias would replace the first
        // match.
        break;
      }
    }
  }
  for (const cli::Command& c : *list) {
    if (c.HasName(words.back())) return &c;
  }
  return nullptr;
}

base::Result<std::string> HtmlCommandPage(const cli::Context& ctx, const cli::Command& command) {
  std::ostringstream page;
  base::Result<std::string> html = std::string();
  if (!command.subcommands.empty()) {
    // The page data keeps only a pointer to this application, so it has to live until the printer
    // returns.
    const cli::App app = createCliApp(ctx, command);
    html = htmlHelpPrinter(page, PageLayout::kCommandGroup, PageData{.app = &app});
  } else {
    html = htmlHelpPrinter(page, PageLayout::kCommand, PageData{.command = &command});
  }
  if (!html.ok()) return html.error();
  return std::move(page).str();
}

base::Status htmlHelpCommand(const cli::Context& ctx, const std::string& dir, Report* report,
                             const cli::Command& command) {
  // The directory comes first, since the page and all subdirectories go inside it.
  TREL_RETURN_IF_ERROR(FileStatus(base::MkdirAll(dir, kDirMode), dir));
  const std::string index = base::JoinPath({dir, "index.html"});
  std::ostringstream page;
  if (command.subcommands.empty()) {
    auto html = htmlHelpPrinter(page, PageLayout::kCommand, PageData{.command = &command});
    if (!html.ok()) return html.error();
    // The result is dropped on purpose of the cast: a page the report cannot process does not stop
    // the export.
    if (report != nullptr) (void)report->Process(command.help_name, *html);
    return WritePage(index, page.str());
  }
  const cli::App app = createCliApp(ctx, command);
  auto html = htmlHelpPrinter(page, PageLayout::kCommandGroup, PageData{.app = &app});
  if (!html.ok()) return html.error();
  if (report != nullptr) (void)report->Process(command.help_name, *html);
  // The group's own page is saved before the descent, so it exists even when a subcommand fails.
  TREL_RETURN_IF_ERROR(WritePage(index, page.str()));
  for (const cli::Command& sub : command.subcommands) {
    // With help name "trel ca" and a subcommand "init", the page goes to dir/init and is titled
    // "trel ca init".
    TREL_RETURN_IF_ERROR(htmlHelpCommand(ctx, base::JoinPath({dir, sub.name}), report,
                                         WithHelpName(sub, command.help_name + " " + sub.name)));
  }
  return base::Status::Ok();
}

base::Status htmlHelpAction(cli::Context& ctx) {
  const cli::App& app = ctx.app();
  const std::string dir = base::CleanPath(ctx.String("html"));
  TREL_RETURN_IF_ERROR(FileStatus(base::MkdirAll(dir, kDirMode), dir));

  // Empty means no reporting. The single report lives here and the recursive calls add to it
  // through a pointer, which is null when it is empty.
  std::optional<Report> report;
  if (ctx.Bool("report")) report.emplace();
  std::ostringstream page;
  auto html = htmlHelpPrinter(page, PageLayout::kApp, PageData{.app = &app});
  if (!html.ok()) return html.error();
  if (report) (void)report->Process(app.name, *html);
  TREL_RETURN_IF_ERROR(WritePage(base::JoinPath({dir, "index.html"}), page.str()));

  // Written once at the top, because each page links to /style.css at the site root and not to a
  // file beside it.
  const std::string style = base::JoinPath({dir, "style.css"});
  TREL_RETURN_IF_ERROR(WritePage(style, std::string(StyleSheet())));

  for (const cli::Command& c : app.commands) {
    TREL_RETURN_IF_ERROR(htmlHelpCommand(ctx, base::JoinPath({dir, c.name}),
                                         report ? &*report : nullptr,
                                         WithHelpName(c, app.help_name + " " + c.name)));
  }
  // Saved last, when every page has been added; an earlier failure returns before this and leaves
  // no new report.
  if (report) TREL_RETURN_IF_ERROR(WritePage(base::JoinPath({dir, "report.json"}), report->Json()));
  return base::Status::Ok();
}

base::Status markdownHelpCommand(const cli::Context& ctx, const std::string& dir,
                                 const cli::Command& command, std::string_view parent) {
  TREL_RETURN_IF_ERROR(FileStatus(base::MkdirAll(dir, kDirMode), dir));
  const std::string readme = base::JoinPath({dir, "README.mdx"});
  std::ostringstream page;
  if (command.subcommands.empty()) {
    TREL_RETURN_IF_ERROR(
        markdownHelpPrinter(page, PageLayout::kCommand, parent, PageData{.command = &command}));
    return WritePage(readme, page.str());
  }
  const cli::App app = createCliApp(ctx, command);
  TREL_RETURN_IF_ERROR(
      markdownHelpPrinter(page, PageLayout::kCommandGroup, parent, PageData{.app = &app}));
  TREL_RETURN_IF_ERROR(WritePage(readme, page.str()));
  for (const cli::Command& sub : command.subcommands) {
    // A subcommand's parent is the full help name of this command, not its short name: the page
    // "trel ca init" gets "trel ca". The incoming parent is used for this command's page only.
    TREL_RETURN_IF_ERROR(markdownHelpCommand(ctx, base::JoinPath({dir, sub.name}),
                                             WithHelpName(sub, command.help_name + " " + sub.name),
                                             command.help_name));
  }
  return base::Status::Ok();
}

base::Status markdownHelpAction(cli::Context& ctx) {
  const cli::App& app = ctx.app();
  const std::string dir = base::CleanPath(ctx.String("markdown"));
  TREL_RETURN_IF_ERROR(FileStatus(base::MkdirAll(dir, kDirMode), dir));
  std::ostringstream page;
  // The empty parent leaves the parent line out of the root page's front matter.
  TREL_RETURN_IF_ERROR(markdownHelpPrinter(page, PageLayout::kApp, "", PageData{.app = &app}));
  TREL_RETURN_IF_ERROR(WritePage(base::JoinPath({dir, "README.mdx"}), page.str()));
  for (const cli::Command& c : app.commands) {
    // Top-level pages name the documentation root as their parent.
    TREL_RETURN_IF_ERROR(markdownHelpCommand(
        ctx, base::JoinPath({dir, c.name}), WithHelpName(c, app.help_name + " " + c.name), "trel"));
  }
  return base::Status::Ok();
}

}  // namespace trel::usage
